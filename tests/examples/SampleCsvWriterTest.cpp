/*
 * Checks the CSV that SampleCsvWriter makes from EEG chunks and the counts it keeps of written,
 * filled and lost rows. Each test feeds hand-made chunks to a writer on a temporary folder, with
 * mappedFromTen standing in for the clock mapping. Where the text matters, finish() comes first
 * and the file is then read back whole.
 */
#include "examples/demo/SampleCsvWriter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/session/EegChunk.h"

namespace moxell::demo {
namespace {

// A chunk of `rows` rows of two channels from `first`, stamped `hostNs`; `dummies` flags rows.
EegChunk chunk(std::int64_t first, std::vector<float> samples, std::uint64_t hostNs,
               std::vector<bool> dummies) {
  // The row count comes from the flags, so samples must hold two values for each flag.
  const auto rows = static_cast<std::int64_t>(dummies.size());
  return EegChunk(DeviceId("A"), {"Fp1", "Fp2"}, 250, std::move(samples), rows, std::nullopt, std::nullopt,
                  first, hostNs, std::move(dummies), {true, true}, 80, first + rows - 1, 20, std::nullopt);
}

class SampleCsvWriterTest : public ::testing::Test {
 protected:
  SampleCsvWriterTest() {
    char folder[] = "/tmp/SampleCsvWriterTest.XXXXXX";
    dir_ = mkdtemp(folder);
    path_ = dir_ / "MX_PIKO_0001.csv";
  }
  ~SampleCsvWriterTest() override { std::filesystem::remove_all(dir_); }

  std::string written() const {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::filesystem::path dir_;
  std::filesystem::path path_;
};

// Indexes 10 and up are mapped to 1000 ns apart; lower ones are not.
std::optional<std::uint64_t> mappedFromTen(std::int64_t index) {
  if (index < 10) return std::nullopt;
  // Index 10 gives 5000010000, far from the stamps used in the chunks, so the expected text shows
  // which source a row's time came from.
  return 5'000'000'000 + static_cast<std::uint64_t>(index) * 1000;
}

TEST_F(SampleCsvWriterTest, WritesEveryRowWithItsMappedTimeOrTheChunksStamp) {
  SampleCsvWriter writer(path_, {"Fp1", "Fp2"}, mappedFromTen);
  // Rows 8 and 9 have no mapping and both take the chunk's stamp; row 10 is mapped, and is written
  // although it is flagged as a dummy.
  writer.write(chunk(8, {0.1f, -3.25f, 1e-7f, 123456.79f, 0, 0}, 4'999'000'000, {false, false, true}));
  writer.write(chunk(11, {2.5f, -0.0f}, 4'999'500'000, {false}));
  ASSERT_TRUE(writer.finish());
  // Values appear in a short form, 0.1 and 1e-07, and negative zero keeps its sign.
  EXPECT_EQ(written(),
            "host_time_ns,index,Fp1,Fp2\n"
            "4999000000,8,0.1,-3.25\n"
            "4999000000,9,1e-07,123456.79\n"
            "5000010000,10,0,0\n"
            "5000011000,11,2.5,-0\n");
  EXPECT_EQ(writer.rows(), 4);
}

TEST_F(SampleCsvWriterTest, CountsFilledRowsAndTheSamplesOfUnfilledGapsAsLost) {
  SampleCsvWriter writer(path_, {"Fp1", "Fp2"}, mappedFromTen);
  writer.write(chunk(0, {1, 1, 0, 0}, 1, {false, true}));   // index 1 filled
  writer.write(chunk(5, {2, 2}, 2, {false}));               // 2, 3, 4 never arrived
  EXPECT_EQ(writer.filled(), 1);
  // One filled row plus the three missing indexes 2 to 4. The missing ones add to neither rows()
  // nor filled().
  EXPECT_EQ(writer.lost(), 4);
  EXPECT_EQ(writer.rows(), 3);
}

TEST_F(SampleCsvWriterTest, TheCounterWrapIsNoGapAndARestartLosesNothing) {
  SampleCsvWriter writer(path_, {"Fp1", "Fp2"}, mappedFromTen);
  // Starts at 2^32 - 2, so its second row has the counter's last value before the wrap.
  writer.write(chunk(4294967294, {1, 1, 2, 2}, 1, {false, false}));
  writer.write(chunk(0, {3, 3}, 2, {false}));      // 2^32 - 1 is followed by 0
  writer.write(chunk(2, {4, 4}, 3, {false}));      // 1 missing
  // Going from 2 back to 0 must count as a restart; taken as a wrap it would add nearly 2^32 lost
  // samples.
  writer.write(chunk(0, {5, 5}, 4, {false}));      // counting again from 0
  EXPECT_EQ(writer.lost(), 1);
  ASSERT_TRUE(writer.finish());
  EXPECT_EQ(written(),
            "host_time_ns,index,Fp1,Fp2\n"
            "4299967294000,4294967294,1,1\n"
            "4299967295000,4294967295,2,2\n"
            "2,0,3,3\n"
            "3,2,4,4\n"
            "4,0,5,5\n");
}

TEST_F(SampleCsvWriterTest, AFolderThatCannotBeWrittenIsReported) {
  // The parent folder does not exist, so opening fails; ok() tells this straight after
  // construction, and finish() reports it again.
  SampleCsvWriter writer(dir_ / "missing" / "x.csv", {"Fp1"}, mappedFromTen);
  EXPECT_FALSE(writer.ok());
  EXPECT_FALSE(writer.finish());
}

}  // namespace
}  // namespace moxell::demo
