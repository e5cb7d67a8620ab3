/*
 * Checks a textual device address and its type, then packs both into a fixed sixteen-byte
 * identifier.
 */
#include "platform/bluetooth/bluez/BluezDeviceId.h"

#include <cstdint>

namespace moxell::bluetooth::bluez {

namespace {

// Gives -1 for anything but a hexadecimal digit, which the caller uses to reject the address.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<PeripheralId> bluezDeviceId(std::string_view address, std::optional<std::string_view> addressType) {
  std::uint8_t type = 0;
  if (addressType && *addressType == "random") {
    type = 1;
  } else if (addressType && *addressType != "public") {
    return std::nullopt;
  }
  constexpr std::size_t addressLength = 17;  // six bytes, five colons
  if (address.size() != addressLength) return std::nullopt;
  // The last six bytes start at zero and are filled by the loop.
  PeripheralId::Bytes bytes{0x42, 0x4C, 0x55, 0x45, 0x5A, 0x00, 0x40, 0x00, 0x80, type};
  for (std::size_t i = 0; i < 6; ++i) {
    const int high = hexDigit(address[i * 3]);
    const int low = hexDigit(address[i * 3 + 1]);
    // Group i starts at character i * 3. The last group has no colon after it, and index 17 would
    // lie past the end.
    if (high < 0 || low < 0 || (i < 5 && address[i * 3 + 2] != ':')) return std::nullopt;
    bytes[10 + i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return PeripheralId(bytes);
}

}  // namespace moxell::bluetooth::bluez
