/*
 * Pins down when two device states are equal and how a state exposes its error. A table covers
 * pairs whose outcome depends on the error inside, a nested loop covers the states without a
 * payload, and the last test reads the error back through the state. Equality of error states
 * rests on equality of the wrapped error, so changes to error comparison show up here as well.
 */
#include "core/support/DeviceState.h"

#include <gtest/gtest.h>

namespace moxell {
namespace {

TEST(DeviceStateTest, Equality) {
  struct Case {
    const char* name;
    DeviceState a;
    DeviceState b;
    bool equal;
  };
  // Two error states match only if the wrapped errors match in type and payload:
  // timeout("connect") equals timeout("connect") but not timeout("read Battery Level"), and
  // invalidGain(0, 3) differs from invalidGain(1, 3) by its channel alone. Reasons compare by
  // canonical equivalence, yet letter case still counts.
  const Case cases[] = {
      {"ready and ready", DeviceState::ready(), DeviceState::ready(), true},
      {"ready and streaming", DeviceState::ready(), DeviceState::streaming(), false},
      {"disconnected and disconnected", DeviceState::disconnected(), DeviceState::disconnected(),
       true},
      {"notConnected errors", DeviceState::error(MoxellError::notConnected()),
       DeviceState::error(MoxellError::notConnected()), true},
      {"notConnected and bluetoothOff errors", DeviceState::error(MoxellError::notConnected()),
       DeviceState::error(MoxellError::bluetoothOff()), false},
      {"an error and disconnected", DeviceState::error(MoxellError::notConnected()),
       DeviceState::disconnected(), false},
      {"an error and connecting", DeviceState::error(MoxellError::notConnected()),
       DeviceState::connecting(), false},
      {"timeouts with the same operation", DeviceState::error(MoxellError::timeout("connect")),
       DeviceState::error(MoxellError::timeout("connect")), true},
      {"timeouts with other operations", DeviceState::error(MoxellError::timeout("connect")),
       DeviceState::error(MoxellError::timeout("read Battery Level")), false},
      {"records of one type", DeviceState::error(EmptyFirmwareImage()),
       DeviceState::error(EmptyFirmwareImage()), true},
      {"records of two types", DeviceState::error(EmptyFirmwareImage()),
       DeviceState::error(ChargingSettingsNotSupported()), false},
      {"codec errors with other payloads", DeviceState::error(CodecError::invalidGain(0, 3)),
       DeviceState::error(CodecError::invalidGain(1, 3)), false},
      {"cancellations", DeviceState::error(async::CancellationError()),
       DeviceState::error(async::CancellationError()), true},
      {"canonically equal reasons", DeviceState::error(MoxellError::disconnected("caf\u00e9")),
       DeviceState::error(MoxellError::disconnected("cafe\u0301")), true},
      {"reasons in another letter case", DeviceState::error(MoxellError::disconnected("Lost")),
       DeviceState::error(MoxellError::disconnected("lost")), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each pair is compared both ways round, because a comparison that branches on the left
    // operand could be right in one direction only.
    EXPECT_EQ(c.a == c.b, c.equal);
    EXPECT_EQ(c.b == c.a, c.equal);
  }
}

TEST(DeviceStateTest, EveryPayloadlessCaseEqualsOnlyItself) {
  const DeviceState cases[] = {DeviceState::connecting(), DeviceState::discovering(),
                               DeviceState::ready(),      DeviceState::streaming(),
                               DeviceState::updating(),   DeviceState::disconnected()};
  // Six states give 36 ordered pairs, of which the six on the diagonal must be equal. A state
  // added to the array is checked against the others without further code.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    for (std::size_t j = 0; j < std::size(cases); ++j) {
      SCOPED_TRACE(cases[i].description() + " vs " + cases[j].description());
      EXPECT_EQ(cases[i] == cases[j], i == j);
    }
  }
}

TEST(DeviceStateTest, ErrorPayloadAndDescription) {
  const DeviceState s = DeviceState::error(MoxellError::timeout("connect"));
  EXPECT_EQ(s.kind(), DeviceState::Kind::error);
  // The assertion ends the test on null, so the dereference below is never reached without an
  // error.
  ASSERT_NE(s.errorValue(), nullptr);
  EXPECT_EQ(s.errorValue()->description(), "timeout(operation: \"connect\")");
  EXPECT_EQ(s.description(), "error(timeout(operation: \"connect\"))");
  // A state that carries no error answers with a null pointer, so callers can test the pointer
  // instead of the kind.
  EXPECT_EQ(DeviceState::ready().errorValue(), nullptr);
  EXPECT_EQ(DeviceState::ready().description(), "ready");
}

}  // namespace
}  // namespace moxell
