#include "core/support/DeviceInfo.h"

#include <utility>

#include "platform/text/Text.h"

namespace moxell {

namespace {

bool sameText(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  if (!a || !b) return a.has_value() == b.has_value();
  return text::canonicallyEqual(*a, *b);
}

}  // namespace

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

bool operator==(const DeviceInfo& a, const DeviceInfo& b) {
  return sameText(a.manufacturer_, b.manufacturer_) && sameText(a.modelNumber_, b.modelNumber_) &&
         sameText(a.hardwareVersion_, b.hardwareVersion_) &&
         sameText(a.firmwareVersion_, b.firmwareVersion_) &&
         sameText(a.serialNumber_, b.serialNumber_);
}

}  // namespace moxell
