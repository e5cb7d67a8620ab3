/*
 * Checks how decoded EEG rows are packed into one chunk of flat arrays, and how that chunk answers
 * queries. Most tests go through EegChunk::of, which trims rows to the labelled channels, converts
 * motion counts to physical units and derives per-row flags. Others call the constructor directly,
 * which stores its arguments as given, to reach states the factory would not build. The row and
 * chunkOf helpers fill in fixed values so that a test spells out only what it is about.
 */
#include "core/session/EegChunk.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace moxell {
namespace {

using Triple = EegFrame::Triple;

// By default a real row at 80 % battery with no motion data, so the flags a test passes stand out.
EegFrame row(std::vector<float> samples, std::int64_t index, float battery = 80.0f,
             std::optional<Triple> accel = std::nullopt, std::optional<Triple> gyro = std::nullopt,
             bool dummy = false, bool digital = false) {
  return EegFrame(std::move(samples), accel, gyro, index, dummy, battery, digital);
}

EegChunk chunkOf(DeviceHardware hardware, const std::vector<EegFrame>& frames,
                 bool digitalInput = false, std::vector<std::string> channels = {"A", "B"}) {
  // Two labels by default, so two values per row are kept. The contact flags, 41 and 27 are passed
  // through and need not agree with the rows.
  return EegChunk::of(DeviceId("dev"), std::move(channels), 250, hardware, frames, 123456789,
                      {true, false}, 41, 27, digitalInput);
}

TEST(EegChunkTest, SamplesAreRowsBackToBackWithOnlyTheFirstChannelValues) {
  struct Case {
    const char* name;
    std::vector<EegFrame> frames;
    std::vector<float> samples;
  };
  // With two labels, {1, 2, 9} contributes 1 and 2. If the 9 were kept, each later row would be
  // shifted by one value.
  const Case cases[] = {
      {"two rows of two", {row({1, 2}, 10), row({3, 4}, 11)}, {1, 2, 3, 4}},
      {"a row with a third value", {row({1, 2, 9}, 10), row({3, 4}, 11)}, {1, 2, 3, 4}},
      // A dummy row carries one zero per model channel, more than the active channels.
      {"a dummy row of model width", {row({0, 0, 0, 0}, 9, 80, {}, {}, true), row({5, 6}, 10)},
       {0, 0, 5, 6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const EegChunk chunk = chunkOf(DeviceHardware::zentaV2, c.frames);
    EXPECT_EQ(chunk.samples(), c.samples);
    EXPECT_EQ(chunk.sampleCount(), 2);
  }
}

TEST(EegChunkTest, PassedValuesAndRowFlags) {
  // Battery, dummy and digital values change from row to row, so the checks can tell which row a
  // chunk-wide value came from.
  const std::vector<EegFrame> frames = {row({1, 2}, 500, 80.0f, {}, {}, false, true),
                                        row({0, 0, 0, 0}, 501, 79.5f, {}, {}, true, false),
                                        row({3, 4}, 502, 79.0f, {}, {}, false, true)};
  const EegChunk chunk = chunkOf(DeviceHardware::zenta, frames, /*digitalInput=*/true);
  EXPECT_EQ(chunk.deviceId(), DeviceId("dev"));
  EXPECT_EQ(chunk.channels(), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(chunk.srate(), 250);
  EXPECT_EQ(chunk.hostTimeNs(), 123456789u);
  EXPECT_EQ(chunk.contact(), (std::vector<bool>{true, false}));
  // Comes from the argument and not from the rows, whose indices run from 500 to 502.
  EXPECT_EQ(chunk.wireLastSampleIndex(), 41);
  EXPECT_EQ(chunk.packetBytes(), 27);
  EXPECT_EQ(chunk.firstSampleIndex(), 500);
  // The battery level is that of the last row, while the first sample index is that of the first.
  EXPECT_EQ(chunk.batteryPct(), 79.0f);
  EXPECT_EQ(chunk.isDummy(), (std::vector<bool>{false, true, false}));
  EXPECT_EQ(chunk.digitalInput(), (std::vector<bool>{true, false, true}));
  EXPECT_EQ(chunk.accel(), std::nullopt);
  EXPECT_EQ(chunk.gyro(), std::nullopt);
  // With digital input off, the rows' own flags are ignored and the result is nullopt, not a list
  // of false values.
  EXPECT_EQ(chunkOf(DeviceHardware::zenta, frames, /*digitalInput=*/false).digitalInput(),
            std::nullopt);
}

TEST(EegChunkTest, MotionValuesFollowTheHardwareRevision) {
  const Triple accelCounts{256, -512, 0};
  const Triple gyroCounts{32768, -16384, 1};
  // The second row has no motion triples and must still fill three zeros per sensor. Two rows
  // therefore give six values, and row i starts at index 3 * i.
  const std::vector<EegFrame> frames = {row({1, 2}, 1, 80, accelCounts, gyroCounts),
                                        row({3, 4}, 2, 80)};
  struct Case {
    const char* name;
    DeviceHardware hardware;
    std::optional<std::vector<float>> accel;
    std::optional<std::vector<float>> gyro;
  };
  const DeviceHardware terzo = DeviceHardware::terzo;
  const DeviceHardware vario = DeviceHardware::vario;
  const float g = 9.80665f;
  // The gyroscope values work out at 250 / 32768 degrees per second per count: 32768 gives 250 and
  // -16384 gives -125.
  const Case cases[] = {
      // terzo has no gyroscope: the rows' gyroscope values are dropped.
      {"accelerometer only, second row without a triple", terzo,
       std::vector<float>{terzo.accelToMetersPerSecondSquared(256),
                          terzo.accelToMetersPerSecondSquared(-512), 0, 0, 0, 0},
       std::nullopt},
      {"both sensors", vario,
       std::vector<float>{vario.accelToMetersPerSecondSquared(256),
                          vario.accelToMetersPerSecondSquared(-512), 0, 0, 0, 0},
       std::vector<float>{250, -125, DeviceHardware::gyroToDegreesPerSecond(1), 0, 0, 0}},
      {"no sensors", DeviceHardware::zentaV2, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const EegChunk chunk = chunkOf(c.hardware, frames);
    EXPECT_EQ(chunk.accel(), c.accel);
    EXPECT_EQ(chunk.gyro(), c.gyro);
  }
  // The table computes its accelerometer values with the conversion under test, so a wrong scale
  // would pass there. This ties it to a fixed number: 256 counts on terzo are 1 g.
  EXPECT_EQ(chunkOf(terzo, frames).accel()->at(0), g);
}

TEST(EegChunkTest, NoRows) {
  struct Case {
    const char* name;
    DeviceHardware hardware;
    bool digitalInput;
    std::optional<std::vector<float>> accel;
    std::optional<std::vector<bool>> digital;
  };
  // Without rows, an empty list still means that the sensor or input exists, while nullopt means
  // that it does not.
  const Case cases[] = {
      {"accelerometer and digital input", DeviceHardware::pikoV2, true, std::vector<float>{},
       std::vector<bool>{}},
      {"no sensors, no digital input", DeviceHardware::zenta, false, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const EegChunk chunk = chunkOf(c.hardware, {}, c.digitalInput);
    EXPECT_TRUE(chunk.samples().empty());
    EXPECT_TRUE(chunk.isDummy().empty());
    EXPECT_EQ(chunk.sampleCount(), 0);
    EXPECT_EQ(chunk.firstSampleIndex(), 0);
    // With no last row to take the level from, the battery falls back to -1, and the first index
    // above falls back to 0.
    EXPECT_EQ(chunk.batteryPct(), -1.0f);
    EXPECT_EQ(chunk.accel(), c.accel);
    EXPECT_EQ(chunk.digitalInput(), c.digital);
  }
}

TEST(EegChunkTest, StreamingFlagsRealRows) {
  const EegChunk chunk =
      chunkOf(DeviceHardware::zenta, {row({1, 2}, 1), row({0, 0, 0, 0}, 2, 80, {}, {}, true)});
  // The value is the inverse of the dummy flag, as a float: 1 for a measured row, 0 for a
  // filled-in one.
  EXPECT_EQ(chunk.streaming(0), 1.0f);
  EXPECT_EQ(chunk.streaming(1), 0.0f);
  EXPECT_EQ(EegChunk::streamingLabel, "Streaming");
}

TEST(EegChunkTest, ConstructorStoresArgumentsUnchecked) {
  // 3 samples for one channel and one row: nothing is checked or trimmed.
  const EegChunk chunk(DeviceId("d"), {"A"}, 500, {1, 2, 3}, 1, std::nullopt,
                       std::vector<float>{7}, 9, 55, {true}, {}, 12.5f, -1, 4, std::nullopt);
  EXPECT_EQ(chunk.samples(), (std::vector<float>{1, 2, 3}));
  // A single value is not a whole x, y, z triple, yet it is kept as passed.
  EXPECT_EQ(chunk.gyro(), std::vector<float>{7});
  EXPECT_EQ(chunk.firstSampleIndex(), 9);
  EXPECT_EQ(chunk.hostTimeNs(), 55u);
  EXPECT_EQ(chunk.batteryPct(), 12.5f);
  EXPECT_EQ(chunk.wireLastSampleIndex(), -1);
  EXPECT_EQ(chunk.packetBytes(), 4);
}

TEST(EegChunkTest, ChunksOfOneLabelListShareItAndAMovedFromChunkHasNoLabels) {
  const auto labels = std::make_shared<const std::vector<std::string>>(
      std::vector<std::string>{"Fp1", "Fp2"});
  const std::vector<EegFrame> frames = {row({1, 2}, 7)};
  EegChunk first = EegChunk::of(DeviceId("d"), labels, 250, DeviceHardware::zenta, frames, 0,
                                {false, false}, 7, 20, false);
  const EegChunk second = EegChunk::of(DeviceId("d"), labels, 250, DeviceHardware::zenta,
                                       frames, 0, {false, false}, 8, 20, false);
  // Compares addresses, because a copied list would have equal contents and hide that the labels
  // are no longer shared.
  EXPECT_EQ(&first.channels(), labels.get());
  EXPECT_EQ(&second.channels(), labels.get());
  const EegChunk moved = std::move(first);
  EXPECT_EQ(moved.channels(), (std::vector<std::string>{"Fp1", "Fp2"}));
  // channels() must return an empty list even after the chunk has given its labels away.
  EXPECT_TRUE(first.channels().empty());  // NOLINT(bugprone-use-after-move): the state is defined
}

TEST(EegChunkDeathTest, PreconditionsStopTheProgram) {
  // This style runs the test binary afresh for each death check instead of continuing in a forked
  // copy, which matters if other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // One sample against two labels: surplus values are trimmed, but missing ones are fatal.
  EXPECT_DEATH(chunkOf(DeviceHardware::zenta, {row({1}, 1)}), "fewer samples");
  EXPECT_DEATH(EegChunk::of(DeviceId("d"), EegChunk::Labels(), 250, DeviceHardware::zenta, {}, 0,
                            {}, -1, 0, false),
               "no channel labels");
  const EegChunk chunk = chunkOf(DeviceHardware::zenta, {row({1, 2}, 1)});
  // The chunk has one row, so 1 is the first index past the end.
  EXPECT_DEATH((void)chunk.streaming(1), "row out of range");
  EXPECT_DEATH((void)chunk.streaming(-1), "row out of range");
  // Built unchecked: two rows claimed, one dummy flag stored.
  const EegChunk unchecked(DeviceId("d"), {"A"}, 250, {1, 2}, 2, std::nullopt, std::nullopt, 0,
                           0, {false}, {}, 80.0f, 1, 10, std::nullopt);
  EXPECT_EQ(unchecked.streaming(0), 1.0f);
  // Row 1 passes the check against the claimed count of 2 but has no flag, so a second check must
  // stop it before the flags are read out of bounds.
  EXPECT_DEATH((void)unchecked.streaming(1), "row beyond the dummy flags");
}

}  // namespace
}  // namespace moxell
