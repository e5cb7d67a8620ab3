#pragma once

// mapBleError: the translation of an error the Bluetooth stack reports into the kit's
// MoxellError. The only place where platform error codes are interpreted.
//
// - A MoxellError is returned unchanged (the operation name is not applied).
// - A PlatformError of the stack's own domain (PlatformError::stackDomain) maps by code:
//     3 not connected                         -> notConnected
//     6 connection timed out                  -> timeout(operation)
//     7 peripheral disconnected, 10 connection failed, 11 connection limit reached
//                                             -> disconnected(the error's description)
//   and any other code as below.
// - Every other platform error, whatever its domain (ATT errors included), becomes
//   gattError(status: the error's code, operation).
//
// `operation` is the caller's fixed name: "connect", "discover services",
// "discover characteristics", "read", "write" or "setNotify". Pure functions; any thread.

#include <string>

#include "core/support/MoxellError.h"
#include "platform/bluetooth/PlatformError.h"

namespace moxell {

MoxellError mapBleError(const MoxellError& error, const std::string& operation);
MoxellError mapBleError(const bluetooth::PlatformError& error, const std::string& operation);

}  // namespace moxell
