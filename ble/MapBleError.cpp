/*
 * Turns stack errors into MoxellError by looking at the domain first and the code second, with
 * gattError as the fallback.
 */
#include "ble/MapBleError.h"

namespace moxell {

MoxellError mapBleError(const MoxellError& error, const std::string&) { return error; }

MoxellError mapBleError(const bluetooth::PlatformError& error, const std::string& operation) {
  using bluetooth::StackErrorCode;
  // Codes mean something only within their domain: 6 is a timeout here, but an ATT error 6 must
  // stay gattError(6).
  if (error.domain() == bluetooth::PlatformError::stackDomain) {
    switch (error.code()) {
      case StackErrorCode::notConnected:
        return MoxellError::notConnected();
      case StackErrorCode::connectionTimeout:
        return MoxellError::timeout(operation);
      case StackErrorCode::peripheralDisconnected:
      case StackErrorCode::connectionFailed:
      case StackErrorCode::connectionLimitReached:
        return MoxellError::disconnected(error.description());
      default:
        break;
    }
  }
  return MoxellError::gattError(error.code(), operation);
}

}  // namespace moxell
