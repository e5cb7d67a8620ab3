#pragma once

// AdvertisementData: what one advertisement (with its scan response) carried.
//
// localName: the advertised local name, absent when the packet had none (the peripheral's own
// name() may still be known). manufacturerData: payload per company identifier, the identifier's
// two bytes not included. serviceData: payload per service identifier. Equality: all fields.
// A plain value: copy it freely between threads.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/bluetooth/Uuid.h"

namespace moxell::bluetooth {

class AdvertisementData {
 public:
  AdvertisementData() = default;
  explicit AdvertisementData(std::optional<std::string> localName,
                             std::map<std::uint16_t, std::vector<std::uint8_t>> manufacturerData = {},
                             std::map<Uuid, std::vector<std::uint8_t>> serviceData = {})
      : localName_(std::move(localName)),
        manufacturerData_(std::move(manufacturerData)),
        serviceData_(std::move(serviceData)) {}

  const std::optional<std::string>& localName() const { return localName_; }
  const std::map<std::uint16_t, std::vector<std::uint8_t>>& manufacturerData() const { return manufacturerData_; }
  const std::map<Uuid, std::vector<std::uint8_t>>& serviceData() const { return serviceData_; }

  friend bool operator==(const AdvertisementData&, const AdvertisementData&) = default;

 private:
  std::optional<std::string> localName_;
  std::map<std::uint16_t, std::vector<std::uint8_t>> manufacturerData_;
  std::map<Uuid, std::vector<std::uint8_t>> serviceData_;
};

}  // namespace moxell::bluetooth
