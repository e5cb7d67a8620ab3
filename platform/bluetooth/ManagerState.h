#pragma once

// ManagerState: the adapter state a central manager reports, numbered as the platform numbers it.
//
// Only poweredOn allows scanning, connecting and requests. unknown and resetting are transient
// (a report follows); unsupported, unauthorized and poweredOff last until the platform reports
// otherwise.

#include <cstdint>

namespace moxell::bluetooth {

enum class ManagerState : std::uint8_t {
  unknown = 0,       // not yet known: the manager has not heard from the adapter
  resetting = 1,     // the adapter or the daemon behind it restarts
  unsupported = 2,   // no adapter, or none that speaks Bluetooth LE in the central role
  unauthorized = 3,  // the application may not use Bluetooth
  poweredOff = 4,
  poweredOn = 5,
};

}  // namespace moxell::bluetooth
