/*
 * Renders a session state as text and compares two states, falling back on the errors' rendered
 * text when both are errors.
 */
#include "core/support/DeviceState.h"

#include <ostream>

#include "platform/text/Text.h"

namespace moxell {

std::string DeviceState::description() const {
  switch (kind_) {
    case Kind::error: return "error(" + error_->description() + ")";
    case Kind::connecting: return "connecting";
    case Kind::discovering: return "discovering";
    case Kind::ready: return "ready";
    case Kind::streaming: return "streaming";
    case Kind::updating: return "updating";
    case Kind::disconnected: return "disconnected";
  }
  return {};
}

std::ostream& operator<<(std::ostream& os, const DeviceState& s) { return os << s.description(); }

bool operator==(const DeviceState& a, const DeviceState& b) {
  if (a.kind_ != b.kind_) return false;
  // Past this line both kinds are error, and only the error() factory creates that kind, always
  // with a value, so both dereferences of error_ hold.
  if (a.kind_ != DeviceState::Kind::error) return true;
  return text::canonicallyEqual(a.error_->description(), b.error_->description());
}

}  // namespace moxell
