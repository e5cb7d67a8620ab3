/*
 * Gives each operation kind its text, which the stream operator prints.
 */
#include "sim/OperationKind.h"

#include <ostream>

namespace moxell::sim {

std::string_view nameOf(OperationKind kind) {
  switch (kind) {
    case OperationKind::connect: return "connect";
    case OperationKind::discoverServices: return "discoverServices";
    case OperationKind::discoverCharacteristics: return "discoverCharacteristics";
    case OperationKind::requestMtu: return "requestMtu";
    case OperationKind::requestHighThroughput: return "requestHighThroughput";
    case OperationKind::read: return "read";
    case OperationKind::write: return "write";
    case OperationKind::writeWithoutResponse: return "writeWithoutResponse";
    case OperationKind::setNotify: return "setNotify";
    case OperationKind::disconnect: return "disconnect";
  }
  // Reached only by a value that is no enumerator, such as one cast from an integer. The switch
  // has no default label, so a compiler can warn when a new kind is missing.
  return "unknown";
}

std::ostream& operator<<(std::ostream& os, OperationKind kind) { return os << nameOf(kind); }

}  // namespace moxell::sim
