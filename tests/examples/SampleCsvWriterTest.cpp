#include "examples/demo/SampleCsvWriter.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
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

// Every index is mapped to 1000 ns apart.
std::optional<std::uint64_t> mappedAll(std::int64_t index) {
  return 5'000'000'000 + static_cast<std::uint64_t>(index) * 1000;
}

std::optional<std::uint64_t> neverMapped(std::int64_t) { return std::nullopt; }

TEST_F(SampleCsvWriterTest, WritesEveryRowWithItsIndexDummyFlagAndValues) {
  SampleCsvWriter writer(path_, {"Fp1", "Fp2"}, mappedAll);
  ASSERT_EQ(writer.error(), std::nullopt);
  EXPECT_TRUE(writer.write(chunk(8, {0.1f, -3.25f, 1e-7f, 123456.79f, 0, 0}, 4'999'000'000, {false, false, true})));
  EXPECT_TRUE(writer.write(chunk(11, {2.5f, -0.0f}, 4'999'500'000, {false})));
  ASSERT_TRUE(writer.finish());
  EXPECT_EQ(written(),
            "host_time_ns,index,dummy,Fp1,Fp2\n"
            "5000008000,8,0,0.1,-3.25\n"
            "5000009000,9,0,1e-07,123456.79\n"
            "5000010000,10,1,0,0\n"
            "5000011000,11,0,2.5,-0\n");
  EXPECT_EQ(writer.rows(), 4);
  EXPECT_EQ(writer.error(), std::nullopt);
}

// Before the mapping places a row, the chunk's arrival stamp is another clock: rows wait until the
// mapping answers and are then written with its times, never the stamp.
TEST_F(SampleCsvWriterTest, RowsWaitForTheMappingAndNeverCarryTheArrivalStamp) {
  // Mapped from 10 on: 8 and 9 the mapping can never place, 10 and 11 it places.
  SampleCsvWriter writer(path_, {"Fp1", "Fp2"}, mappedFromTen);
  writer.write(chunk(8, {1, 1, 2, 2}, 4'999'000'000, {false, false}));
  EXPECT_EQ(written(), "host_time_ns,index,dummy,Fp1,Fp2\n") << "rows the mapping has not placed wait";
  writer.write(chunk(10, {3, 3, 4, 4}, 4'999'500'000, {false, false}));
  ASSERT_TRUE(writer.finish());
  EXPECT_EQ(written(),
            "host_time_ns,index,dummy,Fp1,Fp2\n"
            ",8,0,1,1\n"
            ",9,0,2,2\n"
            "5000010000,10,0,3,3\n"
            "5000011000,11,0,4,4\n");
}

TEST_F(SampleCsvWriterTest, HeldRowsAreAskedAgainWhenTheMappingFirstAnswers) {
  // The mapping answers only once index 3 has been seen, and then for every index (the time
  // synchronisation settled and places earlier samples too).
  std::int64_t seen = -1;
  SampleCsvWriter writer(path_, {"Fp1", "Fp2"}, [&seen](std::int64_t index) -> std::optional<std::uint64_t> {
    seen = std::max(seen, index);
    if (seen < 3) return std::nullopt;
    return 7'000 + static_cast<std::uint64_t>(index) * 10;
  });
  writer.write(chunk(0, {0, 0, 1, 1, 2, 2}, 1, {false, false, false}));
  writer.write(chunk(3, {3, 3}, 2, {false}));
  ASSERT_TRUE(writer.finish());
  EXPECT_EQ(written(),
            "host_time_ns,index,dummy,Fp1,Fp2\n"
            "7000,0,0,0,0\n"
            "7010,1,0,1,1\n"
            "7020,2,0,2,2\n"
            "7030,3,0,3,3\n");
}

TEST_F(SampleCsvWriterTest, AMappingThatNeverAnswersHoldsAtMostTheLimitThenWritesEmptyTimes) {
  SampleCsvWriter writer(path_, {"Fp1", "Fp2"}, neverMapped, /*holdRows=*/2);
  writer.write(chunk(0, {0, 0, 1, 1}, 1, {false, false}));
  EXPECT_EQ(written(), "host_time_ns,index,dummy,Fp1,Fp2\n");
  writer.write(chunk(2, {2, 2}, 2, {false}));
  writer.write(chunk(3, {3, 3}, 3, {false}));
  ASSERT_TRUE(writer.finish());
  EXPECT_EQ(written(),
            "host_time_ns,index,dummy,Fp1,Fp2\n"
            ",0,0,0,0\n"
            ",1,0,1,1\n"
            ",2,0,2,2\n"
            ",3,0,3,3\n");
}

TEST_F(SampleCsvWriterTest, AMappingThatStepsBackIsHeldAtThePreviousTime) {
  // A refit between rows moves the line back by 500 ns at index 2.
  SampleCsvWriter writer(path_, {"Fp1", "Fp2"}, [](std::int64_t index) -> std::optional<std::uint64_t> {
    return static_cast<std::uint64_t>(index) * 1000 - (index >= 2 ? 1500 : 0);
  });
  writer.write(chunk(1, {1, 1, 2, 2, 3, 3, 4, 4}, 1, {false, false, false, false}));
  ASSERT_TRUE(writer.finish());
  EXPECT_EQ(written(),
            "host_time_ns,index,dummy,Fp1,Fp2\n"
            "1000,1,0,1,1\n"
            "1000,2,0,2,2\n"
            "1500,3,0,3,3\n"
            "2500,4,0,4,4\n");
}

TEST_F(SampleCsvWriterTest, CountsFilledRowsAndTheSamplesOfUnfilledGapsAsLost) {
  SampleCsvWriter writer(path_, {"Fp1", "Fp2"}, mappedFromTen);
  writer.write(chunk(0, {1, 1, 0, 0}, 1, {false, true}));   // index 1 filled
  writer.write(chunk(5, {2, 2}, 2, {false}));               // 2, 3, 4 never arrived
  EXPECT_EQ(writer.filled(), 1);
  EXPECT_EQ(writer.lost(), 4);
  EXPECT_EQ(writer.rows(), 3);
  const std::optional<SampleCsvWriter::Latest> latest = writer.latest();
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->hostNs, 2u);
  EXPECT_EQ(latest->positions, 6) << "rows and unfilled gap samples: the counter's positions";
  EXPECT_EQ(latest->contact, (std::vector<bool>{true, true}));
}

TEST_F(SampleCsvWriterTest, TheCounterWrapIsNoGapAndARestartLosesNothing) {
  SampleCsvWriter writer(path_, {"Fp1", "Fp2"}, mappedAll);
  writer.write(chunk(4294967294, {1, 1, 2, 2}, 1, {false, false}));
  writer.write(chunk(0, {3, 3}, 2, {false}));      // 2^32 - 1 is followed by 0
  writer.write(chunk(2, {4, 4}, 3, {false}));      // 1 missing
  writer.write(chunk(0, {5, 5}, 4, {false}));      // counting again from 0
  EXPECT_EQ(writer.lost(), 1);
  ASSERT_TRUE(writer.finish());
  const std::vector<std::string> indexes = {"4294967294", "4294967295", "0", "2", "0"};
  std::stringstream lines(written());
  std::string line;
  std::getline(lines, line);
  for (const std::string& index : indexes) {
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_EQ(line.substr(line.find(',') + 1, index.size() + 1), index + ",") << line;
  }
}

TEST_F(SampleCsvWriterTest, AFileThatCannotBeCreatedNamesThePathAndTheReason) {
  const std::filesystem::path path = dir_ / "missing" / "x.csv";
  SampleCsvWriter writer(path, {"Fp1"}, mappedAll);
  EXPECT_EQ(writer.error(), "cannot create " + path.string() + ": No such file or directory");
  EXPECT_FALSE(writer.write(chunk(0, {1, 1}, 1, {false})));
  EXPECT_FALSE(writer.finish());
}

TEST_F(SampleCsvWriterTest, AFullDiskIsReportedAtTheHeader) {
  SampleCsvWriter writer("/dev/full", {"Fp1"}, mappedAll);
  EXPECT_EQ(writer.error(), "cannot write /dev/full: No space left on device");
  EXPECT_FALSE(writer.write(chunk(0, {1, 1}, 1, {false})));
  EXPECT_EQ(writer.rows(), 0) << "a chunk after the failure is not counted";
  EXPECT_FALSE(writer.finish());
}

// The file size limit reached mid-recording: the first failed write ends it, the file keeps its
// whole lines and nothing after them.
TEST_F(SampleCsvWriterTest, TheFirstFailedWriteEndsTheRecordingAndKeepsWholeLines) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  const auto previous = std::signal(SIGXFSZ, SIG_IGN);
  rlimit limited = saved;
  limited.rlim_cur = 100;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);

  SampleCsvWriter writer(path_, {"Fp1", "Fp2"}, mappedAll);
  bool accepted = true;
  std::int64_t chunks = 0;
  // About 30 bytes a row; the writer gathers 64 KiB before it writes, so the limit shows at the
  // first write to the file.
  for (std::int64_t first = 0; accepted && first < 10'000; first += 2, ++chunks) {
    accepted = writer.write(chunk(first, {1, 1, 2, 2}, 1, {false, false}));
  }
  const bool finished = writer.finish();
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous);

  EXPECT_FALSE(accepted);
  EXPECT_LT(chunks, 5'000) << "the recording stopped at the failed write";
  EXPECT_FALSE(finished);
  EXPECT_EQ(writer.error(), "cannot write " + path_.string() + ": File too large");
  const std::string text = written();
  ASSERT_LE(text.size(), 100u);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n') << text;
  EXPECT_EQ(text.rfind("host_time_ns,index,dummy,Fp1,Fp2\n5000000000,0,0,1,1\n", 0), 0u) << text;
}

}  // namespace
}  // namespace moxell::demo
