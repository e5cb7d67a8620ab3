/*
 * Pins the exact text of the ChannelType constants. One table pairs the constants with the
 * literals they must equal, and a single test walks it and compares them.
 */
#include "protocol/ChannelType.h"

#include <gtest/gtest.h>

#include <string_view>

namespace moxell {
namespace {

struct TypeText {
  // Used for the trace alone, so that a failure inside the loop names its row.
  const char* name;
  std::string_view value;
  std::string_view expected;
};

constexpr TypeText kTypes[] = {
    {"eeg", ChannelType::eeg, "EEG"},         {"eog", ChannelType::eog, "EOG"},
    {"emg", ChannelType::emg, "EMG"},         {"ecg", ChannelType::ecg, "ECG"},
    {"accel", ChannelType::accel, "ACCEL"},   {"gyro", ChannelType::gyro, "GYRO"},
    {"battery", ChannelType::battery, "BATTERY"}, {"contact", ChannelType::contact, "CONTACT"},
    {"sample", ChannelType::sample, "SAMPLE"}, {"misc", ChannelType::misc, "MISC"},
    {"marker", ChannelType::marker, "MARKER"}, {"trig", ChannelType::trig, "TRIG"},
};

TEST(ChannelTypeTest, TextsAreTheStreamDescriptionsTypeNames) {
  for (const TypeText& t : kTypes) {
    SCOPED_TRACE(t.name);
    EXPECT_EQ(t.value, t.expected);
  }
}

}  // namespace
}  // namespace moxell
