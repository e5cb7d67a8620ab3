#pragma once

// DeviceInfo: the five standard Device Information texts of a headset, as bring-up read and
// cleaned them. Each is absent when the headset lacks the characteristic or reading it failed.
//
// A plain value fixed at creation. Equality: field by field; an absent text equals only an absent
// text, present texts compare by the kit's text equality (canonical equivalence).

#include <optional>
#include <string>

namespace moxell {

class DeviceInfo {
 public:
  DeviceInfo(std::optional<std::string> manufacturer, std::optional<std::string> modelNumber,
             std::optional<std::string> hardwareVersion,
             std::optional<std::string> firmwareVersion, std::optional<std::string> serialNumber);

  const std::optional<std::string>& manufacturer() const { return manufacturer_; }
  const std::optional<std::string>& modelNumber() const { return modelNumber_; }
  const std::optional<std::string>& hardwareVersion() const { return hardwareVersion_; }
  const std::optional<std::string>& firmwareVersion() const { return firmwareVersion_; }
  const std::optional<std::string>& serialNumber() const { return serialNumber_; }

  friend bool operator==(const DeviceInfo& a, const DeviceInfo& b);

 private:
  std::optional<std::string> manufacturer_;
  std::optional<std::string> modelNumber_;
  std::optional<std::string> hardwareVersion_;
  std::optional<std::string> firmwareVersion_;
  std::optional<std::string> serialNumber_;
};

}  // namespace moxell
