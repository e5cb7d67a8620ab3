/*
 * Checks what a DeviceConfig accepts, stores, derives and compares. Most tests build one with
 * valid lists, directly or through a small helper, and read it back, while the death test passes
 * lists and numbers outside the limits and expects the process to stop. The derived values covered
 * are the channel counts, the active indices and the device rate, which depends on the impedance
 * mode. Default configs taken from DeviceModel are checked themselves and then serve as the base
 * for the equality test.
 */
#include "protocol/DeviceConfig.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace moxell {
namespace {

std::vector<std::string> labels(DeviceModel m) { return m.channels(); }

// Gain 8, no bias and all 16 channels active satisfy the constructor, so a test that varies rate
// and mode sees the effect of those two alone.
DeviceConfig terzoConfig(std::int64_t srate, ImpedanceMode mode = ImpedanceMode::off) {
  return DeviceConfig(DeviceModel::terzo, labels(DeviceModel::terzo),
                      std::vector<std::int64_t>(16, 8), std::vector<bool>(16, false),
                      std::vector<bool>(16, true), srate, mode);
}

TEST(DeviceConfigTest, StoresFieldsExactlyAsGiven) {
  // Holds every gain value these tests treat as valid. The 0 sits at index 7, where the active
  // flag is false; on an active channel it would stop the program.
  std::vector<std::int64_t> gain{1, 2, 4, 6, 8, 12, 24, 0};
  const std::vector<bool> bias{true, false, true, false, false, false, false, true};
  const std::vector<bool> active{true, true, true, true, true, true, true, false};
  const std::vector<std::string> names{"a", "b", "c", "d", "e", "f", "g", "any text"};
  const DeviceConfig config(DeviceModel::vario, names, gain, bias, active, 2000,
                            ImpedanceMode::drDiv4);
  EXPECT_EQ(config.model(), DeviceModel::vario);
  EXPECT_EQ(config.channels(), names);
  EXPECT_EQ(config.gain(), gain);
  EXPECT_EQ(config.bias(), bias);
  EXPECT_EQ(config.active(), active);
  EXPECT_EQ(config.srate(), 2000);
  EXPECT_EQ(config.impedanceMode(), ImpedanceMode::drDiv4);
  EXPECT_EQ(config.channelCount(), 8);
  EXPECT_EQ(config.activeCount(), 7);
  // The indices are positions in the full channel list. Seven of the eight flags are set, so
  // activeCount is 7 while channelCount stays 8.
  EXPECT_EQ(config.activeChannelIndices(), (std::vector<std::int64_t>{0, 1, 2, 3, 4, 5, 6}));
}

TEST(DeviceConfigTest, AcceptsWhatOnlyTheSessionRefuses) {
  // 2000 Hz on a model whose revisions reach 500 Hz, and an inactive channel with gain 0.
  std::vector<bool> active(8, true);
  // Must be the same index as the zero gain below, because gain 0 is accepted on inactive channels
  // and refused on active ones.
  active[3] = false;
  std::vector<std::int64_t> gain(8, 24);
  gain[3] = 0;
  const DeviceConfig config(DeviceModel::piko, labels(DeviceModel::piko), gain,
                            std::vector<bool>(8, false), active, 2000, ImpedanceMode::hz7_8);
  // Index 3 is left out and the later channels keep their numbers, so the list runs 2, 4 and is
  // not renumbered.
  EXPECT_EQ(config.activeChannelIndices(), (std::vector<std::int64_t>{0, 1, 2, 4, 5, 6, 7}));
}

using DeviceConfigDeathTest = ::testing::Test;

// The suite name ends in DeathTest, which makes GoogleTest run it ahead of the ordinary suites,
// before other tests can have started threads.
TEST_F(DeviceConfigDeathTest, LimitViolationsStopTheProgram) {
  // In this style the child process runs the test binary again from the start instead of
  // continuing from a fork, which is slower but holds up when threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* trace;
    std::size_t labels, gains, biases, actives;
    std::int64_t srate;
    std::int64_t gainOfChannel2;
    bool channel2Active;
    const char* message;
  };
  // Each row departs from a valid 16-channel config in one respect, so the message can be tied to
  // one limit. The last two rows show that being inactive excuses gain 0 but not 3 or -8.
  const Case cases[] = {
      {"15 active flags", 16, 16, 16, 15, 250, 8, true, "active must have one entry"},
      {"15 labels", 15, 16, 16, 16, 250, 8, true, "channels must have one label"},
      {"17 gains", 16, 17, 16, 16, 250, 8, true, "gain must have one entry"},
      {"no bias flags", 16, 16, 0, 16, 250, 8, true, "bias must have one entry"},
      {"rate 300", 16, 16, 16, 16, 300, 8, true, "srate must be"},
      {"rate 0", 16, 16, 16, 16, 0, 8, true, "srate must be"},
      {"gain 3 on an active channel", 16, 16, 16, 16, 250, 3, true, "gain must be"},
      {"gain 0 on an active channel", 16, 16, 16, 16, 250, 0, true, "gain must be"},
      {"gain 3 on an inactive channel", 16, 16, 16, 16, 250, 3, false, "gain must be"},
      {"negative gain on an inactive channel", 16, 16, 16, 16, 250, -8, false, "gain must be"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trace);
    std::vector<std::string> names(c.labels, "Cz");
    std::vector<std::int64_t> gain(c.gains, 8);
    std::vector<bool> active(c.actives, true);
    // Index 2 means the third channel. The size checks keep the write in bounds if a row with a
    // shorter list is added.
    if (gain.size() > 2) gain[2] = c.gainOfChannel2;
    if (active.size() > 2) active[2] = c.channel2Active;
    // The constructor runs in a child process, so the loop goes on after each expected stop. The
    // message is a pattern searched for in the child's error output, so the start of the text is
    // enough.
    EXPECT_DEATH(DeviceConfig(DeviceModel::terzo, names, gain, std::vector<bool>(c.biases, false),
                              active, c.srate, ImpedanceMode::off),
                 c.message);
  }
}

TEST(DeviceConfigTest, DeviceSrateFollowsImpedanceMode) {
  struct Case {
    ImpedanceMode mode;
    std::int64_t requested;
    std::int64_t expected;
  };
  // hz7_8 gives 250 whatever was requested. hz31_2 keeps 500 and 1000 but turns 2000 into 250,
  // while drDiv4 and off leave 2000 as it is.
  const Case cases[] = {
      {ImpedanceMode::hz7_8, 250, 250},   {ImpedanceMode::hz7_8, 500, 250},
      {ImpedanceMode::hz7_8, 2000, 250},  {ImpedanceMode::hz31_2, 500, 500},
      {ImpedanceMode::hz31_2, 1000, 1000}, {ImpedanceMode::hz31_2, 2000, 250},
      {ImpedanceMode::drDiv4, 2000, 2000}, {ImpedanceMode::off, 1000, 1000},
      {ImpedanceMode::off, 2000, 2000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode.rawValue()) + " at " + std::to_string(c.requested));
    EXPECT_EQ(terzoConfig(c.requested, c.mode).deviceSrate(), c.expected);
  }
}

TEST(DeviceConfigTest, DefaultConfigOfEachModel) {
  for (DeviceModel model : DeviceModel::allCases()) {
    SCOPED_TRACE(model.rawValue());
    const auto n = static_cast<std::size_t>(model.channelCount());
    // A zenta config starts with bias on all its channels. For the other models the vector starts
    // all false and the next line turns on the first channel alone.
    std::vector<bool> bias(n, model == DeviceModel::zenta);
    bias[0] = true;
    const DeviceConfig expected(model, model.channels(), std::vector<std::int64_t>(n, 8), bias,
                                std::vector<bool>(n, true), 250, ImpedanceMode::off);
    const DeviceConfig config = model.defaultConfig();
    EXPECT_EQ(config, expected);
    EXPECT_EQ(config.activeCount(), config.channelCount());
  }
}

TEST(DeviceConfigTest, EqualityComparesEveryFieldAndLabelsCanonically) {
  const DeviceConfig base = DeviceModel::piko.defaultConfig();
  const DeviceConfig copy = base;
  EXPECT_EQ(copy, base);

  // Takes the lists by value so that each call can move its own copies into the constructor and
  // leave the shared variations reusable. The model comes last because a single row changes it.
  auto with = [&](std::vector<std::string> names, std::vector<std::int64_t> gain,
                  std::vector<bool> bias, std::vector<bool> active, std::int64_t srate,
                  ImpedanceMode mode, DeviceModel model = DeviceModel::piko) {
    return DeviceConfig(model, std::move(names), std::move(gain), std::move(bias),
                        std::move(active), srate, mode);
  };
  const std::vector<std::string> names = base.channels();
  std::vector<std::string> renamed = names;
  // Differs from the default label "P4" by a trailing space, so a comparison that trims labels
  // would fail the test.
  renamed[5] = "P4 ";
  std::vector<std::int64_t> gain = base.gain();
  gain[7] = 24;
  std::vector<bool> bias = base.bias();
  bias[7] = true;
  std::vector<bool> active = base.active();
  active[7] = false;

  struct Case {
    const char* trace;
    DeviceConfig config;
  };
  // Every row changes one field of base, so an equality that skips a field fails at the row named
  // after it. The model row works because vario has the same eight labels as piko.
  const Case unequal[] = {
      {"one label", with(renamed, base.gain(), base.bias(), base.active(), 250, ImpedanceMode::off)},
      {"one gain", with(names, gain, base.bias(), base.active(), 250, ImpedanceMode::off)},
      {"one bias flag", with(names, base.gain(), bias, base.active(), 250, ImpedanceMode::off)},
      {"one active flag", with(names, base.gain(), base.bias(), active, 250, ImpedanceMode::off)},
      {"rate", with(names, base.gain(), base.bias(), base.active(), 500, ImpedanceMode::off)},
      {"impedance mode",
       with(names, base.gain(), base.bias(), base.active(), 250, ImpedanceMode::hz7_8)},
      {"model with the same labels",
       with(names, base.gain(), base.bias(), base.active(), 250, ImpedanceMode::off,
            DeviceModel::vario)},
  };
  for (const Case& c : unequal) {
    SCOPED_TRACE(c.trace);
    // Both operators are called explicitly, since a correct == does not prove that != agrees with
    // it.
    EXPECT_FALSE(c.config == base);
    EXPECT_TRUE(c.config != base);
  }

  std::vector<std::string> composed = names;
  std::vector<std::string> decomposed = names;
  composed[0] = "\u00C9";      // É as one scalar
  decomposed[0] = "E\u0301";  // E + combining acute
  // The two labels have different bytes, C3 89 against 45 CC 81 in UTF-8, but are canonically
  // equivalent in Unicode. A plain byte comparison would call these configs unequal.
  EXPECT_EQ(with(composed, base.gain(), base.bias(), base.active(), 250, ImpedanceMode::off),
            with(decomposed, base.gain(), base.bias(), base.active(), 250, ImpedanceMode::off));
}

}  // namespace
}  // namespace moxell
