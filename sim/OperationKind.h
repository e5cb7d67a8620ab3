#pragma once

// OperationKind: the kinds of request a central sends to a simulated headset, as the operation
// log records them and as faults match them.
//
// The GATT kinds are those of a connection (discovery, MTU exchange, read, write, notification
// switch, disconnect); `connect` is the transport's. `discoverCharacteristics` (one service's
// characteristics) and `writeWithoutResponse` are issued only by a central stack: GattConnection
// discovers in one step and writes always with response.

#include <cstdint>
#include <iosfwd>
#include <string_view>

namespace moxell::sim {

enum class OperationKind : std::uint8_t {
  connect,
  discoverServices,
  discoverCharacteristics,
  requestMtu,
  requestHighThroughput,
  read,
  write,
  writeWithoutResponse,
  setNotify,
  disconnect,
};

// The kind's name as written above ("setNotify").
std::string_view nameOf(OperationKind kind);
std::ostream& operator<<(std::ostream& os, OperationKind kind);

}  // namespace moxell::sim
