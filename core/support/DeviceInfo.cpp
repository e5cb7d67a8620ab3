/*
 * Builds the record by moving its five optional texts into place and compares two records text by
 * text.
 */
#include "core/support/DeviceInfo.h"

#include <utility>

#include "platform/text/Text.h"

namespace moxell {

DeviceInfo::DeviceInfo(std::optional<std::string> manufacturer,
                       std::optional<std::string> modelNumber,
                       std::optional<std::string> hardwareVersion,
                       std::optional<std::string> firmwareVersion,
                       std::optional<std::string> serialNumber)
    : manufacturer_(std::move(manufacturer)),
      modelNumber_(std::move(modelNumber)),
      hardwareVersion_(std::move(hardwareVersion)),
      firmwareVersion_(std::move(firmwareVersion)),
      serialNumber_(std::move(serialNumber)) {}

// Written out because a defaulted comparison would compare bytes, making a composed "é" differ
// from "e" plus a combining accent. A field added to the class must be added here too, or records
// differing only in it would compare equal.
bool operator==(const DeviceInfo& a, const DeviceInfo& b) {
  return text::canonicallyEqualOptional(a.manufacturer_, b.manufacturer_) &&
         text::canonicallyEqualOptional(a.modelNumber_, b.modelNumber_) &&
         text::canonicallyEqualOptional(a.hardwareVersion_, b.hardwareVersion_) &&
         text::canonicallyEqualOptional(a.firmwareVersion_, b.firmwareVersion_) &&
         text::canonicallyEqualOptional(a.serialNumber_, b.serialNumber_);
}

}  // namespace moxell
