#pragma once

// LoggedOperation: one request a central sent to a simulated headset, as the operation log keeps
// it: its kind, its characteristic and the bytes it carried.
//
// Bytes by kind: write / writeWithoutResponse: the value written; setNotify: the two bytes of the
// client-configuration value (01 00 on, 00 00 off); requestMtu: the MTU asked for, two bytes
// little-endian; every other kind: none. The characteristic is empty for the kinds that name
// none (discoverServices, requestMtu, requestHighThroughput, disconnect) and is the device
// identifier for connect.
//
// A plain value; equality compares all three fields. Printed as one line, naming the
// characteristic by its display name: `write Channels Config Characteristic [00 08 08 08 08 0F 06]`.

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

#include "protocol/Bytes.h"
#include "sim/OperationKind.h"

namespace moxell::sim {

struct LoggedOperation {
  OperationKind kind;
  std::string characteristic;
  Bytes bytes;

  static LoggedOperation discoverServices() { return {OperationKind::discoverServices, {}, {}}; }
  static LoggedOperation requestMtu(std::int64_t wanted);
  static LoggedOperation requestHighThroughput() {
    return {OperationKind::requestHighThroughput, {}, {}};
  }
  static LoggedOperation read(std::string_view characteristic) {
    return {OperationKind::read, std::string(characteristic), {}};
  }
  static LoggedOperation write(std::string_view characteristic, Bytes value) {
    return {OperationKind::write, std::string(characteristic), std::move(value)};
  }
  static LoggedOperation writeWithoutResponse(std::string_view characteristic, Bytes value) {
    return {OperationKind::writeWithoutResponse, std::string(characteristic), std::move(value)};
  }
  static LoggedOperation setNotify(std::string_view characteristic, bool enable) {
    return {OperationKind::setNotify, std::string(characteristic),
            Bytes{static_cast<std::uint8_t>(enable ? 1 : 0), 0}};
  }
  static LoggedOperation disconnect() { return {OperationKind::disconnect, {}, {}}; }

  friend bool operator==(const LoggedOperation&, const LoggedOperation&) = default;
  friend std::ostream& operator<<(std::ostream& os, const LoggedOperation& op);
};

}  // namespace moxell::sim
