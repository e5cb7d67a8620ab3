/*
 * Turns the platform's authorisation into a yes or no, or into an error, both decided by permits()
 * so that the two answers follow one rule.
 */
#include "ble/BlePermissions.h"

namespace moxell {

namespace {

bool permits(bluetooth::Authorization authorization) {
  switch (authorization) {
    case bluetooth::Authorization::notDetermined:
    case bluetooth::Authorization::allowedAlways:
      return true;
    case bluetooth::Authorization::restricted:
    case bluetooth::Authorization::denied:
      return false;
  }
  // Reached only by a value outside the four enumerators, which is refused; without a default,
  // compilers can warn about an unhandled new enumerator.
  return false;
}

}  // namespace

bluetooth::Authorization BlePermissions::authorization() { return bluetooth::applicationAuthorization(); }

bool BlePermissions::isAuthorized() { return permits(authorization()); }

std::optional<MoxellError> BlePermissions::authorizationError() {
  if (permits(authorization())) return std::nullopt;
  return MoxellError::missingPermission();
}

std::vector<std::string> BlePermissions::requiredInfoPlistKeys() {
  return {"NSBluetoothAlwaysUsageDescription"};
}

}  // namespace moxell
