#pragma once

// bluezDiagnosis: why a scan through BlueZ found no headset, in words a user can act on.
//
// Taken from what the central reported (its adapter state and the application's authorisation)
// and, where that state is "unsupported" (no bus, no BlueZ or no adapter alike), from asking the
// system bus once who owns org.bluez:
//   no system bus          "cannot reach the system D-Bus (<reason>)"
//   no bluetoothd          "bluetoothd is not running: nothing owns org.bluez on the system bus"
//   no adapter             "BlueZ lists no Bluetooth LE adapter"
//   denied                 "the system bus denies this user access to BlueZ ..."
//   adapter off            "the Bluetooth adapter is switched off ..."
//   on, nothing found      "no headset answered the scan within <seconds> s ..."
//   no report yet          "BlueZ did not report the adapter's state ..."
// The system bus is the one sd-bus finds (DBUS_SYSTEM_BUS_ADDRESS, else the default socket).
// Blocks for one bus round trip at most when the state is unsupported; any thread.

#include <cstdint>
#include <string>

#include "platform/bluetooth/Authorization.h"
#include "platform/bluetooth/ManagerState.h"

namespace moxell::demo {

std::string bluezDiagnosis(bluetooth::ManagerState state, bluetooth::Authorization authorization,
                           std::int64_t scanSeconds);

}  // namespace moxell::demo
