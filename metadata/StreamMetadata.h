#pragma once

// StreamMetadata: the description of one stream of a headset in its current configuration, for a
// host that publishes the stream to other software: identity, sample rate, reference and ground,
// hardware filters, cap, channels, vendor block and software versions. toJson() writes it as the
// compact stream document (metadata/MetadataJson.h).
//
// A plain value; a host may build one itself. No field is checked: a NaN or infinite sampling
// rate is kept as given (and written as null).
//
// Equality, field by field: texts by canonical equivalence; integers and Booleans by value;
// samplingRate by floating-point equality (NaN unequal to everything, +0 equal to -0); an
// optional equal when both are absent or both present and equal; sequences element by element;
// hardwareFilters and versions as ordered maps (the same entries in another order are unequal).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "metadata/CapMetadata.h"
#include "metadata/ChannelMetadata.h"
#include "metadata/MoxellMetadata.h"
#include "metadata/OrderedMap.h"
#include "platform/text/Text.h"
#include "platform/text/Text.h"

namespace moxell {

class StreamMetadata {
 public:
  // Filter name -> that filter's parameters (name -> text), both in entry order.
  using HardwareFilters = OrderedMap<OrderedMap<std::string>>;
  // Software component name -> version text.
  using Versions = OrderedMap<std::string>;

  // The layout version of the descriptions the kit builds. (The schemaVersion() accessor holds
  // the value of a given record, hence the distinct name.)
  static constexpr std::int64_t currentSchemaVersion = 1;
  // The version of the stream contract's channel list (metadata/LslContractChannels.h).
  static constexpr std::string_view contractVersion = "1";

  StreamMetadata(std::int64_t schemaVersion, std::string origin,
                 std::optional<std::string> manufacturer, std::optional<std::string> model,
                 std::optional<std::string> modelVariant, std::optional<std::string> serialNumber,
                 std::optional<std::string> firmwareVersion,
                 std::optional<std::string> hardwareVersion, std::optional<double> samplingRate,
                 std::optional<std::string> reference, std::optional<std::string> ground,
                 std::optional<HardwareFilters> hardwareFilters, CapMetadata cap,
                 std::vector<ChannelMetadata> channels, std::optional<std::string> locationSource,
                 std::optional<bool> testSignal, std::optional<bool> impedanceMode,
                 std::vector<std::string> notApplicable, std::optional<MoxellMetadata> moxell,
                 std::optional<bool> canDropSamples, std::optional<std::int64_t> precisionBits,
                 std::optional<Versions> versions)
      : schemaVersion_(schemaVersion),
        origin_(std::move(origin)),
        manufacturer_(std::move(manufacturer)),
        model_(std::move(model)),
        modelVariant_(std::move(modelVariant)),
        serialNumber_(std::move(serialNumber)),
        firmwareVersion_(std::move(firmwareVersion)),
        hardwareVersion_(std::move(hardwareVersion)),
        samplingRate_(samplingRate),
        reference_(std::move(reference)),
        ground_(std::move(ground)),
        hardwareFilters_(std::move(hardwareFilters)),
        cap_(std::move(cap)),
        channels_(std::move(channels)),
        locationSource_(std::move(locationSource)),
        testSignal_(testSignal),
        impedanceMode_(impedanceMode),
        notApplicable_(std::move(notApplicable)),
        moxell_(std::move(moxell)),
        canDropSamples_(canDropSamples),
        precisionBits_(precisionBits),
        versions_(std::move(versions)) {}

  // Version of this description's layout (currentSchemaVersion in the kit's descriptions).
  std::int64_t schemaVersion() const { return schemaVersion_; }
  // Where the description comes from ("device").
  const std::string& origin() const { return origin_; }
  // Device maker, model (montage template name), hardware revision text, serial number,
  // firmware and hardware versions.
  const std::optional<std::string>& manufacturer() const { return manufacturer_; }
  const std::optional<std::string>& model() const { return model_; }
  const std::optional<std::string>& modelVariant() const { return modelVariant_; }
  const std::optional<std::string>& serialNumber() const { return serialNumber_; }
  const std::optional<std::string>& firmwareVersion() const { return firmwareVersion_; }
  const std::optional<std::string>& hardwareVersion() const { return hardwareVersion_; }
  // Samples per second.
  const std::optional<double>& samplingRate() const { return samplingRate_; }
  // Reference and ground electrode labels.
  const std::optional<std::string>& reference() const { return reference_; }
  const std::optional<std::string>& ground() const { return ground_; }
  const std::optional<HardwareFilters>& hardwareFilters() const { return hardwareFilters_; }
  const CapMetadata& cap() const { return cap_; }
  // The channels in stream order.
  const std::vector<ChannelMetadata>& channels() const { return channels_; }
  // Name of the source of the electrode positions ("standard_1005").
  const std::optional<std::string>& locationSource() const { return locationSource_; }
  const std::optional<bool>& testSignal() const { return testSignal_; }
  const std::optional<bool>& impedanceMode() const { return impedanceMode_; }
  // Texts naming what does not apply to the stream.
  const std::vector<std::string>& notApplicable() const { return notApplicable_; }
  // The vendor block.
  const std::optional<MoxellMetadata>& moxell() const { return moxell_; }
  // Whether samples may be missing from the stream.
  const std::optional<bool>& canDropSamples() const { return canDropSamples_; }
  // Resolution of the converter in bits.
  const std::optional<std::int64_t>& precisionBits() const { return precisionBits_; }
  const std::optional<Versions>& versions() const { return versions_; }

  // The stream document and the hardware-filter object (absent when hardwareFilters is absent);
  // see metadata/MetadataJson.h. Defined in MetadataJson.cpp.
  std::string toJson() const;
  std::optional<std::string> hardwareFiltersJson() const;

  friend bool operator==(const StreamMetadata& a, const StreamMetadata& b) {
    return a.schemaVersion_ == b.schemaVersion_ &&
           text::canonicallyEqual(a.origin_, b.origin_) &&
           text::canonicallyEqualOptional(a.manufacturer_, b.manufacturer_) &&
           text::canonicallyEqualOptional(a.model_, b.model_) &&
           text::canonicallyEqualOptional(a.modelVariant_, b.modelVariant_) &&
           text::canonicallyEqualOptional(a.serialNumber_, b.serialNumber_) &&
           text::canonicallyEqualOptional(a.firmwareVersion_, b.firmwareVersion_) &&
           text::canonicallyEqualOptional(a.hardwareVersion_, b.hardwareVersion_) &&
           a.samplingRate_ == b.samplingRate_ &&
           text::canonicallyEqualOptional(a.reference_, b.reference_) &&
           text::canonicallyEqualOptional(a.ground_, b.ground_) &&
           a.hardwareFilters_ == b.hardwareFilters_ &&
           a.cap_ == b.cap_ && a.channels_ == b.channels_ &&
           text::canonicallyEqualOptional(a.locationSource_, b.locationSource_) &&
           a.testSignal_ == b.testSignal_ && a.impedanceMode_ == b.impedanceMode_ &&
           text::canonicallyEqualLists(a.notApplicable_, b.notApplicable_) && a.moxell_ == b.moxell_ &&
           a.canDropSamples_ == b.canDropSamples_ && a.precisionBits_ == b.precisionBits_ &&
           a.versions_ == b.versions_;
  }

 private:
  std::int64_t schemaVersion_;
  std::string origin_;
  std::optional<std::string> manufacturer_;
  std::optional<std::string> model_;
  std::optional<std::string> modelVariant_;
  std::optional<std::string> serialNumber_;
  std::optional<std::string> firmwareVersion_;
  std::optional<std::string> hardwareVersion_;
  std::optional<double> samplingRate_;
  std::optional<std::string> reference_;
  std::optional<std::string> ground_;
  std::optional<HardwareFilters> hardwareFilters_;
  CapMetadata cap_;
  std::vector<ChannelMetadata> channels_;
  std::optional<std::string> locationSource_;
  std::optional<bool> testSignal_;
  std::optional<bool> impedanceMode_;
  std::vector<std::string> notApplicable_;
  std::optional<MoxellMetadata> moxell_;
  std::optional<bool> canDropSamples_;
  std::optional<std::int64_t> precisionBits_;
  std::optional<Versions> versions_;
};

}  // namespace moxell
