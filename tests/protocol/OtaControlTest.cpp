/*
 * Fixes the numeric values of the firmware update opcodes by walking them in order beside a
 * counter.
 */
#include "protocol/OtaControl.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace moxell {
namespace {

struct Opcode {
  const char* name;
  std::uint8_t value;
};

// The control exchange's opcodes, in wire order.
constexpr Opcode kOpcodes[] = {
    {"nop", OtaControl::nop},   {"request", OtaControl::request}, {"requestAck", OtaControl::requestAck},
    {"requestNak", OtaControl::requestNak}, {"done", OtaControl::done}, {"doneAck", OtaControl::doneAck},
    {"doneNak", OtaControl::doneNak},
};

TEST(OtaControlTest, OpcodesAreZeroToSixInExchangeOrder) {
  std::uint8_t expected = 0;
  for (const Opcode& op : kOpcodes) {
    SCOPED_TRACE(op.name);
    // The table order supplies the expected value: requestNak stands fourth and must be 3.
    // Reordering the table therefore breaks the test even when the constants are right.
    EXPECT_EQ(op.value, expected);
    ++expected;
  }
}

}  // namespace
}  // namespace moxell
