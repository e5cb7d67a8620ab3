/*
 * Pins down how bluezError maps a D-Bus error name, its message text and the kind of call that
 * failed to a PlatformError. One test walks a table in which equal names land in different domains
 * depending on the message, and the other feeds it ATT codes it cannot parse. Both compare with a
 * whole PlatformError, built from a domain, a code and a description of the form "name: message".
 */
#include "platform/bluetooth/bluez/BluezError.h"

#include <gtest/gtest.h>

#include <string_view>

namespace moxell::bluetooth::bluez {
namespace {

// One row of the table: the first three members are bluezError's input, the last two the expected
// place of the error.
struct Case {
  std::string_view name;
  std::string_view message;
  BluezCall call;
  std::string_view domain;
  // Read together with the domain: 3 in the stack domain and 0x03 in the ATT domain are different
  // errors.
  std::int64_t code;
};

// Each D-Bus error lands where the transport's error table expects it; the text keeps both parts.
TEST(BluezErrorTest, PlacesEachErrorNameInItsDomainAndCode) {
  constexpr Case cases[] = {
      {"org.bluez.Error.NotConnected", "Not Connected", BluezCall::other, PlatformError::stackDomain, 3},
      {"org.freedesktop.DBus.Error.UnknownObject", "gone", BluezCall::other, PlatformError::stackDomain, 3},
      {"org.freedesktop.DBus.Error.UnknownMethod", "gone", BluezCall::other, PlatformError::stackDomain, 3},
      {"org.freedesktop.DBus.Error.NoReply", "no reply", BluezCall::other, PlatformError::stackDomain, 6},
      {"org.freedesktop.DBus.Error.Timeout", "", BluezCall::connect, PlatformError::stackDomain, 6},
      {"org.bluez.Error.Failed", "le-connection-abort-by-local", BluezCall::connect, PlatformError::stackDomain, 10},
      {"org.bluez.Error.Failed", "Operation failed with ATT error: 0x0e", BluezCall::other, PlatformError::attDomain,
       0x0E},
      {"org.bluez.Error.Failed", "Operation failed with ATT error: 0x8F", BluezCall::connect, PlatformError::attDomain,
       0x8F},
      {"org.bluez.Error.Failed", "Operation failed", BluezCall::other, PlatformError::stackDomain, 0},
      {"org.bluez.Error.NotPermitted", "Read not permitted", BluezCall::other, PlatformError::attDomain, 0x02},
      {"org.bluez.Error.NotPermitted", "Write not permitted", BluezCall::other, PlatformError::attDomain, 0x03},
      {"org.bluez.Error.NotPermitted", "Not paired", BluezCall::other, PlatformError::attDomain, 0x05},
      // bluetoothd's own refusals share the name of an ATT error but are none.
      {"org.bluez.Error.NotPermitted", "Notify acquired", BluezCall::other, PlatformError::stackDomain, 0},
      {"org.bluez.Error.NotPermitted", "Write acquired", BluezCall::other, PlatformError::stackDomain, 0},
      {"org.bluez.Error.InvalidArguments", "Invalid offset", BluezCall::other, PlatformError::attDomain, 0x07},
      {"org.bluez.Error.InvalidArguments", "Invalid Length", BluezCall::other, PlatformError::attDomain, 0x0D},
      {"org.bluez.Error.InvalidArguments", "Invalid arguments in method call", BluezCall::other,
       PlatformError::stackDomain, 0},
      {"org.bluez.Error.NotAuthorized", "Operation Not Authorized", BluezCall::other, PlatformError::attDomain, 0x08},
      {"org.bluez.Error.NotSupported", "Operation is not supported", BluezCall::other, PlatformError::attDomain, 0x06},
      {"org.bluez.Error.InProgress", "In Progress", BluezCall::other, PlatformError::stackDomain, 0},
      {"com.example.Odd", "x", BluezCall::connect, PlatformError::stackDomain, 0},
  };
  for (const Case& c : cases) {
    // All rows share one EXPECT_EQ, so the trace is what tells which row failed.
    SCOPED_TRACE(std::string(c.name) + " / " + std::string(c.message));
    // An empty message adds no separator: the Timeout row expects the bare name, without a
    // trailing ": ".
    const std::string description =
        c.message.empty() ? std::string(c.name) : std::string(c.name) + ": " + std::string(c.message);
    EXPECT_EQ(bluezError(c.name, c.message, c.call), PlatformError(std::string(c.domain), c.code, description));
  }
}

// A truncated or non-hexadecimal ATT code is not an ATT error.
TEST(BluezErrorTest, AMalformedAttCodeIsAnUnknownStackError) {
  // One hexadecimal digit is too few, so the code becomes 0 in the stack domain, not ATT error
  // 0x01, and the text is kept whole.
  EXPECT_EQ(bluezError("org.bluez.Error.Failed", "ATT error: 0x1"),
            PlatformError::stack(0, "org.bluez.Error.Failed: ATT error: 0x1"));
  // The right length but not hexadecimal digits: the same fallback to stack code 0.
  EXPECT_EQ(bluezError("org.bluez.Error.Failed", "ATT error: 0xZZ"),
            PlatformError::stack(0, "org.bluez.Error.Failed: ATT error: 0xZZ"));
}

}  // namespace
}  // namespace moxell::bluetooth::bluez
