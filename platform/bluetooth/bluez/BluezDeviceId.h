#pragma once

// bluezDeviceId: the PeripheralId of a BlueZ device, made from its Address and AddressType so that
// it is the same for the same device across scans, connections and restarts of the daemon (a
// random address that rotates is a new peripheral).
//
// Form: 424C5545-5A00-4000-80TT-AABBCCDDEEFF, TT = 00 for a "public" address, 01 for "random",
// then the six address bytes. `address` is "AA:BB:CC:DD:EE:FF" in either letter case; an absent
// type counts as "public" (BlueZ's default). Anything else (another address form, another type)
// gives nullopt: such a device is not offered to the kit. Pure; any thread.

#include <optional>
#include <string_view>

#include "platform/bluetooth/PeripheralId.h"

namespace moxell::bluetooth::bluez {

std::optional<PeripheralId> bluezDeviceId(std::string_view address, std::optional<std::string_view> addressType);

}  // namespace moxell::bluetooth::bluez
