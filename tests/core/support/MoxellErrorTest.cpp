/*
 * Covers the kit's own error cases: the message for people, the description for diagnostics,
 * equality, and payload access. A shared table holds both texts for each case, so a wording change
 * has to be made there too. The death tests fix the precondition of the accessors, namely that the
 * error is of a case that carries the requested payload.
 */
#include "core/support/MoxellError.h"

#include <gtest/gtest.h>

#include <string>

namespace moxell {
namespace {

// One error with the two texts expected from it.
struct RenderCase {
  const char* name;
  MoxellError error;
  const char* message;
  const char* description;
};

// Messages insert the payload exactly as given, while descriptions quote and escape it: a trailing
// line break stays a line break in the message but becomes \n in the description. An empty reason
// still leaves the blank after the colon. Cases without a payload are described by their bare
// name, with no parentheses.
const RenderCase kRenderCases[] = {
    {"timeout", MoxellError::timeout("connect"), "timed out: connect",
     "timeout(operation: \"connect\")"},
    {"gattError", MoxellError::gattError(133, "connect"), "GATT error 133 during connect",
     "gattError(status: 133, operation: \"connect\")"},
    {"gattError with a negative status", MoxellError::gattError(-1, "read"),
     "GATT error -1 during read", "gattError(status: -1, operation: \"read\")"},
    {"disconnected with an empty reason keeps the blank", MoxellError::disconnected(""),
     "disconnected: ", "disconnected(reason: \"\")"},
    {"otaFailed", MoxellError::otaFailed("device rejected the transferred image"),
     "firmware update failed: device rejected the transferred image",
     "otaFailed(reason: \"device rejected the transferred image\")"},
    {"payload inserted untrimmed", MoxellError::timeout("  read Battery Level\n"),
     "timed out:   read Battery Level\n", "timeout(operation: \"  read Battery Level\\n\")"},
    {"quotes in a payload are escaped in the description only",
     MoxellError::disconnected("say \"bye\""), "disconnected: say \"bye\"",
     "disconnected(reason: \"say \\\"bye\\\"\")"},
    {"bluetoothOff", MoxellError::bluetoothOff(), "bluetooth adapter is off", "bluetoothOff"},
    {"missingPermission", MoxellError::missingPermission(), "missing bluetooth permission",
     "missingPermission"},
    {"notConnected", MoxellError::notConnected(), "device is not connected", "notConnected"},
    {"otaNotSupported", MoxellError::otaNotSupported(),
     "device does not support firmware update", "otaNotSupported"},
    {"otaRejected", MoxellError::otaRejected(), "device rejected the firmware update request",
     "otaRejected"},
    {"testSignalNotSupported", MoxellError::testSignalNotSupported(),
     "device does not support the test signal", "testSignalNotSupported"},
    {"digitalInputNotSupported", MoxellError::digitalInputNotSupported(),
     "device does not support the digital input", "digitalInputNotSupported"},
    {"configRejected", MoxellError::configRejected(),
     "device rejected the channel configuration", "configRejected"},
    {"streamStartFailed", MoxellError::streamStartFailed(),
     "device could not start its EEG converter", "streamStartFailed"},
};

TEST(MoxellErrorTest, MessageAndDescription) {
  for (const RenderCase& c : kRenderCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.errorDescription(), c.message);
    EXPECT_EQ(c.error.description(), c.description);
  }
}

// The prefix "GATT error " has four letters, a blank, five letters and a blank, eleven in all.
// Cutting it from "GATT error 7 during x" leaves the status first, so code that slices the message
// at that position depends on this wording.
TEST(MoxellErrorTest, GattErrorPrefixIsElevenCharacters) {
  const std::string message = MoxellError::gattError(7, "x").errorDescription();
  EXPECT_EQ(message.substr(11), "7 during x");
}

TEST(MoxellErrorTest, Equality) {
  struct Case {
    const char* name;
    MoxellError a;
    MoxellError b;
    bool equal;
  };
  // The case counts as well as the payload: disconnected("x") and otaFailed("x") carry the same
  // text and still differ. For gattError, status and operation must both match. Reasons written
  // with a precomposed or a combining accent are equal although their bytes are not.
  const Case cases[] = {
      {"gattError same status and operation", MoxellError::gattError(3, "write"),
       MoxellError::gattError(3, "write"), true},
      {"gattError other status", MoxellError::gattError(3, "write"),
       MoxellError::gattError(4, "write"), false},
      {"gattError other operation", MoxellError::gattError(3, "write"),
       MoxellError::gattError(3, "read"), false},
      {"gattError vs timeout with the same operation", MoxellError::gattError(0, "connect"),
       MoxellError::timeout("connect"), false},
      {"disconnected vs otaFailed with the same reason", MoxellError::disconnected("x"),
       MoxellError::otaFailed("x"), false},
      {"notConnected twice", MoxellError::notConnected(), MoxellError::notConnected(), true},
      {"notConnected vs bluetoothOff", MoxellError::notConnected(), MoxellError::bluetoothOff(),
       false},
      {"canonically equal reasons", MoxellError::disconnected("caf\u00e9"),
       MoxellError::disconnected("cafe\u0301"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.a == c.b, c.equal);
  }
}

TEST(MoxellErrorTest, Payloads) {
  // A negative status is used to show that the sign is kept.
  const MoxellError gatt = MoxellError::gattError(-7, "setNotify");
  EXPECT_EQ(gatt.kind(), MoxellError::Kind::gattError);
  EXPECT_EQ(gatt.status(), -7);
  EXPECT_EQ(gatt.operation(), "setNotify");
  EXPECT_EQ(MoxellError::otaFailed("r").reason(), "r");
}

// Asking for a payload that the case does not have ends the program instead of returning a
// default, so callers must check kind() first. A timeout has an operation but neither a status nor
// a reason, and notConnected has none of them. The pattern in each check is the accessor's name,
// which must appear in the error output.
TEST(MoxellErrorDeathTest, PayloadOfAnotherCaseStopsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH((void)MoxellError::notConnected().operation(), "operation");
  EXPECT_DEATH((void)MoxellError::timeout("t").status(), "status");
  EXPECT_DEATH((void)MoxellError::timeout("t").reason(), "reason");
}

}  // namespace
}  // namespace moxell
