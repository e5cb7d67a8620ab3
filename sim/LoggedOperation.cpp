/*
 * Builds the log entry of an MTU request and prints entries as one line: the MTU as a number, a
 * notification switch as on or off, and other bytes as hex.
 */
#include "sim/LoggedOperation.h"

#include <cstdio>
#include <ostream>

#include "protocol/GattUuids.h"

namespace moxell::sim {

LoggedOperation LoggedOperation::requestMtu(std::int64_t wanted) {
  // Only the low 16 bits are kept, low byte first: 512 (0x0200) is stored as 00 02 and printed as
  // 512.
  const auto mtu = static_cast<std::uint16_t>(wanted);
  return {OperationKind::requestMtu, {},
          Bytes{static_cast<std::uint8_t>(mtu & 0xFF), static_cast<std::uint8_t>(mtu >> 8)}};
}

std::ostream& operator<<(std::ostream& os, const LoggedOperation& op) {
  os << op.kind;
  if (!op.characteristic.empty()) {
    const std::string name = GattUuids::nameOf(op.characteristic);
    os << ' ' << (name == "Unknown UUID" ? op.characteristic : name);
  }
  if (op.kind == OperationKind::requestMtu && op.bytes.size() == 2) {
    return os << ' ' << (op.bytes[0] | (op.bytes[1] << 8));
  }
  if (op.kind == OperationKind::setNotify && op.bytes.size() == 2 && op.bytes[1] == 0 &&
      op.bytes[0] <= 1) {
    return os << (op.bytes[0] == 1 ? " on" : " off");
  }
  // A write without bytes still prints `[]`, so an empty value stays visible.
  if (op.kind == OperationKind::write || op.kind == OperationKind::writeWithoutResponse ||
      !op.bytes.empty()) {
    os << " [";
    for (std::size_t i = 0; i < op.bytes.size(); ++i) {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%02X", static_cast<unsigned>(op.bytes[i]));
      os << (i == 0 ? "" : " ") << hex;
    }
    os << ']';
  }
  return os;
}

}  // namespace moxell::sim
