#pragma once

// BlePermissions: lets the host ask, before it scans or connects, whether the platform allows it
// to use Bluetooth, and which usage-description key its application manifest must declare.
//
// A namespace of static members without state. Every access reads the platform's process-wide
// authorisation anew (bluetooth::applicationAuthorization(), kept current by the Bluetooth
// backend in use); nothing is cached. Any thread.
//
// Rule: an authorisation that is not yet determined counts as permitted (asking is still
// possible); only restricted and denied are a missing permission. The kit itself never calls
// these: connecting checks the central manager's state instead.

#include <optional>
#include <string>
#include <vector>

#include "core/support/MoxellError.h"
#include "platform/bluetooth/Authorization.h"

namespace moxell {

struct BlePermissions {
  // The platform's current Bluetooth authorisation for the application.
  static bluetooth::Authorization authorization();
  // True for allowedAlways and notDetermined; false for restricted and denied.
  static bool isAuthorized();
  // Absent for allowedAlways and notDetermined; MoxellError::missingPermission() for restricted
  // and denied.
  static std::optional<MoxellError> authorizationError();
  // The usage-description keys the host application must declare: exactly
  // {"NSBluetoothAlwaysUsageDescription"}.
  static std::vector<std::string> requiredInfoPlistKeys();
};

}  // namespace moxell
