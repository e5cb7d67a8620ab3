#pragma once

// MoxellMetadata: the vendor block of a stream description: the montage template and the bias
// channels and gains of the active channels.
//
// A plain value. Equality: texts by canonical equivalence, the montage field by field, sequences
// element by element.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "metadata/MontageTemplate.h"
#include "platform/text/Text.h"
#include "platform/text/Text.h"

namespace moxell {

class MoxellMetadata {
 public:
  MoxellMetadata(std::string templateName, std::string template_, MontageTemplate templateJson,
                 std::vector<std::string> biasChannels, std::vector<std::int64_t> gain)
      : templateName_(std::move(templateName)),
        templateText_(std::move(template_)),
        templateJson_(std::move(templateJson)),
        biasChannels_(std::move(biasChannels)),
        gain_(std::move(gain)) {}

  // Template identifier and template name.
  const std::string& templateName() const { return templateName_; }
  const std::string& template_() const { return templateText_; }
  // The montage, written as a nested object.
  const MontageTemplate& templateJson() const { return templateJson_; }
  // Labels of the channels that are active and biased.
  const std::vector<std::string>& biasChannels() const { return biasChannels_; }
  // Gains of the active channels.
  const std::vector<std::int64_t>& gain() const { return gain_; }

  // The JSON forms (see metadata/MetadataJson.h), defined in MetadataJson.cpp: the vendor-block
  // object, the array of bias-channel labels and the integer array of gains.
  std::string toJson() const;
  std::string biasChannelsJson() const;
  std::string gainJson() const;

  friend bool operator==(const MoxellMetadata& a, const MoxellMetadata& b) {
    return text::canonicallyEqual(a.templateName_, b.templateName_) &&
           text::canonicallyEqual(a.templateText_, b.templateText_) &&
           a.templateJson_ == b.templateJson_ &&
           text::canonicallyEqualLists(a.biasChannels_, b.biasChannels_) && a.gain_ == b.gain_;
  }

 private:
  std::string templateName_;
  std::string templateText_;
  MontageTemplate templateJson_;
  std::vector<std::string> biasChannels_;
  std::vector<std::int64_t> gain_;
};

}  // namespace moxell
