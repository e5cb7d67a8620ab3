/*
 * Checks the ordered list of channel rows that lslContractChannels makes from electrode labels and
 * four flags. Full lists are compared for a few chosen inputs, then the row count alone for the
 * eight combinations of the accelerometer, gyroscope and digital flags. A last test ties label
 * texts to constants used elsewhere, so that the rows and the session's chunks keep naming the
 * same channels.
 */
#include "metadata/LslContractChannels.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/session/EegChunk.h"

namespace moxell {
namespace {

// Makes a row with neither location nor hardware, the form expected of every row here that is not
// an electrode.
ChannelMetadata plain(std::string label, std::string type, std::string unit) {
  return ChannelMetadata(std::move(label), std::move(type), std::move(unit), std::nullopt,
                         std::nullopt);
}

// These three rows close each expected list in this order, even when there are no labels and no
// flags.
const ChannelMetadata kSample = plain("Sample", "SAMPLE", "value");
const ChannelMetadata kStreaming = plain("Streaming", "MISC", "value");
const ChannelMetadata kBattery = plain("Battery", "BATTERY", "pct");

// Labels are walked twice: the electrode rows for the whole list come first, then the contact rows
// in the same order. Fp1 and Fp2 therefore give Fp1, Fp2, contact_Fp1, contact_Fp2, not
// alternating pairs. Flagged groups follow, and the three fixed rows end the list.
TEST(LslContractChannelsTest, RowsInStreamOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> labels;
    bool hasAccel;
    bool hasGyro;
    bool impedance;
    bool digitalInput;
    std::vector<ChannelMetadata> expected;
  };
  const Case cases[] = {
      {"no labels, no flags", {}, false, false, false, false, {kSample, kStreaming, kBattery}},
      {"two labels, accelerometer and digital input",
       {"Fp1", "Fp2"},
       true,
       false,
       false,
       true,
       {ChannelMetadata::electrode("Fp1", false), ChannelMetadata::electrode("Fp2", false),
        plain("contact_Fp1", "CONTACT", "value"), plain("contact_Fp2", "CONTACT", "value"),
        plain("Accel_x", "ACCEL", "m/s2"), plain("Accel_y", "ACCEL", "m/s2"),
        plain("Accel_z", "ACCEL", "m/s2"), plain("Digital", "TRIG", "value"), kSample, kStreaming,
        kBattery}},
      {"impedance changes only the electrode unit; gyroscope rows",
       {"Cz"},
       false,
       true,
       true,
       false,
       {ChannelMetadata("Cz", "EEG", "kOhm", Electrode("Cz", 0.4009f, -9.167f, 100.244f),
                        ElectrodeHardware("Tervanix", "Dry", "Gold-plated", "Pins")),
        plain("contact_Cz", "CONTACT", "value"), plain("Gyro_x", "GYRO", "deg/s"),
        plain("Gyro_y", "GYRO", "deg/s"), plain("Gyro_z", "GYRO", "deg/s"), kSample, kStreaming,
        kBattery}},
      {"repeated and unknown labels are kept",
       {"C3", "C3", "Nowhere"},
       false,
       false,
       false,
       false,
       {ChannelMetadata::electrode("C3", false), ChannelMetadata::electrode("C3", false),
        ChannelMetadata("Nowhere", "EEG", "microvolts", std::nullopt,
                        ElectrodeHardware("Tervanix", "Dry", "Gold-plated", "Pins")),
        plain("contact_C3", "CONTACT", "value"), plain("contact_C3", "CONTACT", "value"),
        plain("contact_Nowhere", "CONTACT", "value"), kSample, kStreaming, kBattery}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lslContractChannels(c.labels, c.hasAccel, c.hasGyro, c.impedance, c.digitalInput),
              c.expected);
  }
}

TEST(LslContractChannelsTest, RowCountIsTwoPerLabelPlusTheFlaggedGroups) {
  // One label repeated 32 times also shows that duplicates are not merged: 32 electrode and 32
  // contact rows make the 64 below.
  const std::vector<std::string> labels(32, "Fz");
  // Bits 0, 1 and 2 stand for accelerometer, gyroscope and digital input. With flags at 5 the
  // first and last are on, so the count is 64 + 3 + 0 + 1 + 3 = 71.
  for (int flags = 0; flags < 8; ++flags) {
    const bool accel = (flags & 1) != 0;
    const bool gyro = (flags & 2) != 0;
    const bool digital = (flags & 4) != 0;
    SCOPED_TRACE(flags);
    EXPECT_EQ(lslContractChannels(labels, accel, gyro, false, digital).size(),
              64u + (accel ? 3 : 0) + (gyro ? 3 : 0) + (digital ? 1 : 0) + 3);
  }
}

TEST(LslContractChannelsTest, LabelsAgreeWithTheSessionsChunks) {
  EXPECT_EQ(contactPrefix, "contact_");
  EXPECT_EQ(digitalLabel, "Digital");
  // The streaming row names the same channel as the sample chunks of a session's stream.
  const std::vector<ChannelMetadata> rows = lslContractChannels({}, false, false, false, false);
  // A fatal check, because the next line indexes the vector and a shorter one would be read out of
  // bounds.
  ASSERT_EQ(rows.size(), 3u);
  // With no labels and no flags nothing precedes the fixed rows, so the streaming row sits at
  // index 1, after the sample row.
  EXPECT_EQ(rows[1].label(), EegChunk::streamingLabel);
}

}  // namespace
}  // namespace moxell
