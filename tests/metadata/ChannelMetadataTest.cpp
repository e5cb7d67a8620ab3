/*
 * Builds channel records by hand and checks them against what the label lookup returns, then
 * checks equality on records that differ in one place at a time. Both table tests loop over a
 * local array of cases under a scoped trace, so a mismatch names its row and the later rows still
 * run. The two hardware constants are shared by the tests and supply both expected values and near
 * misses. Text comparison is probed with one accented letter in two encodings.
 */
#include "metadata/ChannelMetadata.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

#include "protocol/EegPositions.h"

namespace moxell {
namespace {

// Differs from kPinsHardware in the last text alone, so swapping one for the other changes just
// the surface. In the lookup table below Fp1 expects this one, while Cz, cz and the unknown label
// expect the pins.
const ElectrodeHardware kPadHardware("Tervanix", "Dry", "Gold-plated", "Pad");
const ElectrodeHardware kPinsHardware("Tervanix", "Dry", "Gold-plated", "Pins");

TEST(ChannelMetadataTest, ElectrodeRecordOfALabel) {
  struct Case {
    const char* label;
    bool impedance;
    ChannelMetadata expected;
  };
  const Case cases[] = {
      {"Fp1", false,
       ChannelMetadata("Fp1", "EEG", "microvolts", Electrode("Fp1", -29.4367f, 83.9171f, -6.99f),
                       kPadHardware)},
      {"Fp1", true,
       ChannelMetadata("Fp1", "EEG", "kOhm", Electrode("Fp1", -29.4367f, 83.9171f, -6.99f),
                       kPadHardware)},
      {"Cz", false,
       ChannelMetadata("Cz", "EEG", "microvolts", Electrode("Cz", 0.4009f, -9.167f, 100.244f),
                       kPinsHardware)},
      // The label stays as given; the position is the table row found case-insensitively.
      {"cz", true,
       ChannelMetadata("cz", "EEG", "kOhm", Electrode("Cz", 0.4009f, -9.167f, 100.244f),
                       kPinsHardware)},
      {"NotALabel", false,
       ChannelMetadata("NotALabel", "EEG", "microvolts", std::nullopt, kPinsHardware)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.label) + (c.impedance ? " impedance" : ""));
    // The impedance flag is expected to change the unit and nothing else: Fp1 reads "microvolts"
    // with false and "kOhm" with true, at the same position and with the same hardware.
    const ChannelMetadata channel = ChannelMetadata::electrode(c.label, c.impedance);
    EXPECT_EQ(channel, c.expected);
    EXPECT_EQ(channel.label(), c.label);
    // NotALabel has no table position, so its location is absent and must not be dereferenced. For
    // "cz" the comparison inside expects "Cz", the spelling of the table row, while the label
    // checked above stays "cz".
    if (channel.location()) {
      EXPECT_EQ(channel.location()->channel(), c.expected.location()->channel());
    }
  }
}

TEST(ChannelMetadataTest, EqualityComparesEveryFieldWithTextsByCanonicalEquivalence) {
  // Each case below repeats this record with at most one part changed, so a wrong result points at
  // the field that was ignored. The label is the single code point U+00E9; the first case spells
  // it as "e" plus the combining accent U+0301, which differs in bytes yet must compare equal.
  const ChannelMetadata base("\u00e9", "EEG", "microvolts", Electrode("Cz", 1.0f, 2.0f, 3.0f),
                             kPinsHardware);
  struct Case {
    const char* name;
    ChannelMetadata other;
    bool equal;
  };
  const Case cases[] = {
      {"canonically equivalent label",
       ChannelMetadata("e\u0301", "EEG", "microvolts", Electrode("Cz", 1.0f, 2.0f, 3.0f),
                       kPinsHardware),
       true},
      {"other type",
       ChannelMetadata("\u00e9", "EMG", "microvolts", Electrode("Cz", 1.0f, 2.0f, 3.0f),
                       kPinsHardware),
       false},
      {"other unit",
       ChannelMetadata("\u00e9", "EEG", "kOhm", Electrode("Cz", 1.0f, 2.0f, 3.0f), kPinsHardware),
       false},
      {"other coordinate",
       ChannelMetadata("\u00e9", "EEG", "microvolts", Electrode("Cz", 1.0f, 2.0f, 3.5f),
                       kPinsHardware),
       false},
      {"other location label",
       ChannelMetadata("\u00e9", "EEG", "microvolts", Electrode("Pz", 1.0f, 2.0f, 3.0f),
                       kPinsHardware),
       false},
      {"location absent",
       ChannelMetadata("\u00e9", "EEG", "microvolts", std::nullopt, kPinsHardware), false},
      {"other surface",
       ChannelMetadata("\u00e9", "EEG", "microvolts", Electrode("Cz", 1.0f, 2.0f, 3.0f),
                       kPadHardware),
       false},
      {"hardware absent",
       ChannelMetadata("\u00e9", "EEG", "microvolts", Electrode("Cz", 1.0f, 2.0f, 3.0f),
                       std::nullopt),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(base == c.other, c.equal);
    // Equality has to hold in both directions; an absent location or hardware on just one side is
    // where a one-sided comparison would give different answers.
    EXPECT_EQ(c.other == base, c.equal);
  }
}

TEST(ChannelMetadataTest, AbsentLocationsAreEqualAndNanCoordinatesAreNot) {
  const ChannelMetadata noLocation("Battery", "BATTERY", "pct", std::nullopt, std::nullopt);
  EXPECT_EQ(noLocation, ChannelMetadata("Battery", "BATTERY", "pct", std::nullopt, std::nullopt));
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const ChannelMetadata nanLocation("X", "EEG", "microvolts", Electrode("X", nan, 0, 0),
                                    std::nullopt);
  // A NaN is unequal even to itself, so a record holding one differs from itself. A shortcut that
  // returned true for the same object, or a bytewise comparison, would break this expectation.
  EXPECT_FALSE(nanLocation == nanLocation);
  const ChannelMetadata zero("X", "EEG", "microvolts", Electrode("X", 0.0f, 0, 0), std::nullopt);
  const ChannelMetadata negativeZero("X", "EEG", "microvolts", Electrode("X", -0.0f, 0, 0),
                                     std::nullopt);
  // Positive and negative zero differ in their sign bit but are equal as floats, so coordinates
  // must be compared by value.
  EXPECT_EQ(zero, negativeZero);
}

TEST(ChannelMetadataTest, ElectrodeHardwareComparesItsFourTexts) {
  EXPECT_EQ(kPadHardware, ElectrodeHardware("Tervanix", "Dry", "Gold-plated", "Pad"));
  EXPECT_NE(kPadHardware, ElectrodeHardware("Other", "Dry", "Gold-plated", "Pad"));
  EXPECT_NE(kPadHardware, ElectrodeHardware("Tervanix", "Wet", "Gold-plated", "Pad"));
  EXPECT_NE(kPadHardware, ElectrodeHardware("Tervanix", "Dry", "Silver", "Pad"));
  // Hardware texts follow the same canonical equivalence as channel labels: U+00E9 equals "e"
  // followed by U+0301.
  EXPECT_EQ(ElectrodeHardware("\u00e9", "", "", ""), ElectrodeHardware("e\u0301", "", "", ""));
}

}  // namespace
}  // namespace moxell
