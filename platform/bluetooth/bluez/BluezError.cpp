/*
 * Maps a D-Bus error name and message to a PlatformError by testing from the most general name to
 * the most specific text. Link-loss and timeout names return first, then the code embedded in a
 * Failed message, then a table of name and message pairs. Whatever passes all of these ends as the
 * unknown stack error, so every input yields a result. No state is kept between calls.
 */
#include "platform/bluetooth/bluez/BluezError.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace moxell::bluetooth::bluez {

namespace {

// The NN of "ATT error: 0xNN" (two hexadecimal digits), else nullopt.
std::optional<std::int64_t> attCodeIn(std::string_view message) {
  constexpr std::string_view marker = "ATT error: 0x";
  const std::size_t at = message.find(marker);
  // The size test makes sure two characters follow the marker, so a message cut off at "0x" or
  // "0x0" gives nullopt. Text after the two digits is ignored.
  if (at == std::string_view::npos || message.size() < at + marker.size() + 2) return std::nullopt;
  std::int64_t code = 0;
  for (char c : message.substr(at + marker.size(), 2)) {
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0) return std::nullopt;
    // For "0x0e" the digits 0 and 14 give 0 * 16 + 14 = 14.
    code = code * 16 + digit;
  }
  return code;
}

}  // namespace

PlatformError bluezError(std::string_view name, std::string_view message, BluezCall call) {
  // Built before the tests because each return below moves it out; only one of them can run.
  std::string description(name);
  if (!message.empty()) description.append(": ").append(message);

  if (name == "org.bluez.Error.NotConnected" || name == "org.freedesktop.DBus.Error.UnknownObject" ||
      name == "org.freedesktop.DBus.Error.UnknownMethod") {
    return PlatformError::stack(StackErrorCode::notConnected, std::move(description));
  }
  if (name == "org.freedesktop.DBus.Error.NoReply" || name == "org.freedesktop.DBus.Error.Timeout" ||
      name == "org.freedesktop.DBus.Error.TimedOut") {
    return PlatformError::stack(StackErrorCode::connectionTimeout, std::move(description));
  }
  if (name == "org.bluez.Error.Failed") {
    // The ATT code is looked for before the call kind, so a failed connect that carries one is
    // reported as ATT. Without a code, a Failed from any other call matches no table row and ends
    // as unknown.
    if (std::optional<std::int64_t> code = attCodeIn(message)) return PlatformError::att(*code, std::move(description));
    if (call == BluezCall::connect) return PlatformError::stack(StackErrorCode::connectionFailed, std::move(description));
  }
  // bluetoothd names a peripheral's ATT error by kind and tells the kinds sharing a name apart by
  // the message alone (NotPermitted also answers the local "Notify acquired" / "Write acquired",
  // InvalidArguments a malformed call: no ATT error in either, so stack 0 below).
  constexpr std::int64_t insufficientAuthentication = 0x05;
  struct Named {
    std::string_view name;
    std::string_view message;  // empty: any message
    std::int64_t code;
  };
  constexpr std::array<Named, 7> attErrors{{
      {"org.bluez.Error.NotPermitted", "Read not permitted", AttErrorCode::readNotPermitted},
      {"org.bluez.Error.NotPermitted", "Write not permitted", AttErrorCode::writeNotPermitted},
      {"org.bluez.Error.NotPermitted", "Not paired", insufficientAuthentication},
      {"org.bluez.Error.InvalidArguments", "Invalid offset", AttErrorCode::invalidOffset},
      {"org.bluez.Error.InvalidArguments", "Invalid Length", AttErrorCode::invalidAttributeValueLength},
      {"org.bluez.Error.NotAuthorized", "", AttErrorCode::insufficientAuthorization},
      {"org.bluez.Error.NotSupported", "", AttErrorCode::requestNotSupported},
  }};
  for (const Named& error : attErrors) {
    // Texts are compared whole and case-sensitively, so "Invalid offset" matches but "Invalid
    // Offset" does not.
    if (name == error.name && (error.message.empty() || message == error.message)) {
      return PlatformError::att(error.code, std::move(description));
    }
  }
  return PlatformError::stack(StackErrorCode::unknown, std::move(description));
}

}  // namespace moxell::bluetooth::bluez
