/*
 * Turns the adapter state and authorisation left by a fruitless scan into one sentence for the
 * user. Denied access is decided first, then the state picks the text, and only the unsupported
 * state leads to a fresh query on the system bus.
 */
#include "examples/demo/BluezDiagnosis.h"

#include <sdbus-c++/sdbus-c++.h>

#include <memory>

namespace moxell::demo {

namespace {

// Which of the three an "unsupported" state stands for: no bus, no bluetoothd, no adapter.
std::string whyUnsupported() {
  // Declared outside both try blocks so that the connection outlives the proxy that refers to it,
  // and so that a failed connection and a failed call get different messages.
  std::unique_ptr<sdbus::IConnection> bus;
  try {
    bus = sdbus::createSystemBusConnection();
  } catch (const sdbus::Error& e) {
    return "cannot reach the system D-Bus (" + e.getMessage() + ")";
  }
  try {
    auto proxy = sdbus::createProxy(*bus, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    bool owned = false;
    // The bus daemon itself answers this, so asking does not start bluetoothd.
    proxy->callMethod("NameHasOwner").onInterface("org.freedesktop.DBus").withArguments("org.bluez").storeResultsTo(owned);
    if (!owned) return "bluetoothd is not running: nothing owns org.bluez on the system bus";
  } catch (const sdbus::Error& e) {
    return "the system D-Bus does not answer (" + e.getMessage() + ")";
  }
  // Reached by elimination: the bus answered and org.bluez has an owner; adapters are not queried
  // here.
  return "BlueZ lists no Bluetooth LE adapter";
}

}  // namespace

std::string bluezDiagnosis(bluetooth::ManagerState state, bluetooth::Authorization authorization,
                           std::int64_t scanSeconds) {
  using bluetooth::ManagerState;
  // Denial outranks the adapter state: poweredOff with denied gives the group advice, not the
  // power advice.
  if (state == ManagerState::unauthorized || authorization == bluetooth::Authorization::denied) {
    return "the system bus denies this user access to BlueZ (add the user to the bluetooth group and log in again)";
  }
  switch (state) {
    case ManagerState::unsupported: return whyUnsupported();
    case ManagerState::poweredOff: return "the Bluetooth adapter is switched off (bluetoothctl power on)";
    case ManagerState::poweredOn:
      return "no headset answered the scan within " + std::to_string(scanSeconds) +
             " s (is one switched on and within reach?)";
    case ManagerState::unknown:
    case ManagerState::resetting:
    // Already handled above, so this label only completes the switch.
    case ManagerState::unauthorized: break;
  }
  return "BlueZ did not report the adapter's state during the scan (is bluetoothd starting or restarting?)";
}

}  // namespace moxell::demo
