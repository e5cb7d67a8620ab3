#pragma once

// MontageTemplate: the vendor's description of a headset's montage as configured.
//
// A plain value. The per-channel sequences (channels, active, pin, bias, gain) are in
// configuration order; the record does not check that their lengths agree (a host may build any
// record, and the writer writes what it holds). Equality: texts by canonical equivalence,
// integers and Booleans by value, sequences element by element.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/text/Text.h"
#include "platform/text/Text.h"

namespace moxell {

class MontageTemplate {
 public:
  MontageTemplate(std::string device, std::string template_, std::string templateName,
                  std::vector<std::string> channels, std::vector<bool> active,
                  std::vector<std::int64_t> pin, std::vector<bool> bias,
                  std::vector<std::int64_t> gain, std::string reference, std::string ground,
                  std::string capManufacturer, std::string capModel,
                  std::string electrodeCoupling, std::string electrodeMaterial,
                  std::vector<std::string> electrodePadChannels, std::int64_t srate,
                  bool impedanceMode, bool testSignal)
      : device_(std::move(device)),
        templateText_(std::move(template_)),
        templateName_(std::move(templateName)),
        channels_(std::move(channels)),
        active_(std::move(active)),
        pin_(std::move(pin)),
        bias_(std::move(bias)),
        gain_(std::move(gain)),
        reference_(std::move(reference)),
        ground_(std::move(ground)),
        capManufacturer_(std::move(capManufacturer)),
        capModel_(std::move(capModel)),
        electrodeCoupling_(std::move(electrodeCoupling)),
        electrodeMaterial_(std::move(electrodeMaterial)),
        electrodePadChannels_(std::move(electrodePadChannels)),
        srate_(srate),
        impedanceMode_(impedanceMode),
        testSignal_(testSignal) {}

  // Device family word ("Moxell").
  const std::string& device() const { return device_; }
  // Montage template name.
  const std::string& template_() const { return templateText_; }
  // Template identifier ("template_" + the template name).
  const std::string& templateName() const { return templateName_; }
  // All channel labels of the configuration.
  const std::vector<std::string>& channels() const { return channels_; }
  // Per-channel active flags, pin numbers, bias flags and gains.
  const std::vector<bool>& active() const { return active_; }
  const std::vector<std::int64_t>& pin() const { return pin_; }
  const std::vector<bool>& bias() const { return bias_; }
  const std::vector<std::int64_t>& gain() const { return gain_; }
  // Reference and ground electrode labels.
  const std::string& reference() const { return reference_; }
  const std::string& ground() const { return ground_; }
  // Cap maker and cap name.
  const std::string& capManufacturer() const { return capManufacturer_; }
  const std::string& capModel() const { return capModel_; }
  // Electrode contact type and material.
  const std::string& electrodeCoupling() const { return electrodeCoupling_; }
  const std::string& electrodeMaterial() const { return electrodeMaterial_; }
  // Labels of the channels served by pad electrodes.
  const std::vector<std::string>& electrodePadChannels() const { return electrodePadChannels_; }
  // Sample rate in hertz at which the device runs.
  std::int64_t srate() const { return srate_; }
  // An impedance measurement mode is on.
  bool impedanceMode() const { return impedanceMode_; }
  // The stream carries the test signal.
  bool testSignal() const { return testSignal_; }

  // The montage object (see metadata/MetadataJson.h). Defined in MetadataJson.cpp.
  std::string toJson() const;

  friend bool operator==(const MontageTemplate& a, const MontageTemplate& b) {
    return text::canonicallyEqual(a.device_, b.device_) &&
           text::canonicallyEqual(a.templateText_, b.templateText_) &&
           text::canonicallyEqual(a.templateName_, b.templateName_) &&
           text::canonicallyEqualLists(a.channels_, b.channels_) && a.active_ == b.active_ &&
           a.pin_ == b.pin_ && a.bias_ == b.bias_ && a.gain_ == b.gain_ &&
           text::canonicallyEqual(a.reference_, b.reference_) &&
           text::canonicallyEqual(a.ground_, b.ground_) &&
           text::canonicallyEqual(a.capManufacturer_, b.capManufacturer_) &&
           text::canonicallyEqual(a.capModel_, b.capModel_) &&
           text::canonicallyEqual(a.electrodeCoupling_, b.electrodeCoupling_) &&
           text::canonicallyEqual(a.electrodeMaterial_, b.electrodeMaterial_) &&
           text::canonicallyEqualLists(a.electrodePadChannels_, b.electrodePadChannels_) &&
           a.srate_ == b.srate_ && a.impedanceMode_ == b.impedanceMode_ &&
           a.testSignal_ == b.testSignal_;
  }

 private:
  std::string device_;
  std::string templateText_;
  std::string templateName_;
  std::vector<std::string> channels_;
  std::vector<bool> active_;
  std::vector<std::int64_t> pin_;
  std::vector<bool> bias_;
  std::vector<std::int64_t> gain_;
  std::string reference_;
  std::string ground_;
  std::string capManufacturer_;
  std::string capModel_;
  std::string electrodeCoupling_;
  std::string electrodeMaterial_;
  std::vector<std::string> electrodePadChannels_;
  std::int64_t srate_;
  bool impedanceMode_;
  bool testSignal_;
};

}  // namespace moxell
