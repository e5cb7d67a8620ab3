#pragma once

// bluezError: the PlatformError of a D-Bus error that BlueZ (or the bus) answered a call with,
// placed so that the transport's mapBleError reads it as it reads any other stack's errors.
//
//   org.bluez.Error.NotConnected, org.freedesktop.DBus.Error.UnknownObject / UnknownMethod
//                                            stack 3 (the object is gone with its link)
//   org.freedesktop.DBus.Error.NoReply / Timeout / TimedOut
//                                            stack 6
//   org.bluez.Error.Failed with "ATT error: 0xNN" in its message
//                                            ATT NN
//   org.bluez.Error.Failed answering Device1.Connect
//                                            stack 10 (connection failed)
//   org.bluez.Error.NotPermitted "Read not permitted" / "Write not permitted" / "Not paired"
//                                            ATT 0x02 / 0x03 / 0x05 (bluetoothd says "Not paired"
//                                            also for 0x0C and 0x0F)
//   org.bluez.Error.InvalidArguments "Invalid offset" / "Invalid Length"
//                                            ATT 0x07 / 0x0D
//   org.bluez.Error.NotAuthorized / NotSupported
//                                            ATT 0x08 / 0x06
//   anything else (InProgress, NotPermitted "Notify acquired" / "Write acquired", any other
//   InvalidArguments: refusals of bluetoothd's own, no ATT error)
//                                            stack 0
// The description is "<name>: <message>" (the name alone when the message is empty), so the
// bus's own words reach the diagnostics. Pure; any thread.

#include <string_view>

#include "platform/bluetooth/PlatformError.h"

namespace moxell::bluetooth::bluez {

enum class BluezCall { connect, other };

PlatformError bluezError(std::string_view name, std::string_view message, BluezCall call = BluezCall::other);

}  // namespace moxell::bluetooth::bluez
