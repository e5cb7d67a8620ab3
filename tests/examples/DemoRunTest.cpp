// The demo program run as a new user runs it: the built program with its command line, checked
// by what it writes. These tests run on the real clock (the demo's own runs of a few seconds);
// where one waits for the program, it waits for what the program prints, with generous limits.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Has to agree with the "--seconds 2" given on the command line below, because the accepted row
// counts are computed from it.
constexpr int kSeconds = 2;
constexpr int kRate = 250;  // the default configuration's rate, which the demo keeps

// The monotonic clock is shared by all processes of the machine, so readings taken here can be
// compared directly with the host_time_ns values that the demo process writes.
std::uint64_t monotonicNs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(t.tv_nsec);
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  for (std::string part; std::getline(in, part, separator);) parts.push_back(part);
  // getline gives no part after a final separator, so the empty one is added here: "a\nb\n" splits
  // into "a", "b" and "". An empty text gives no parts at all.
  if (!text.empty() && text.back() == separator) parts.emplace_back();
  return parts;
}

class DemoRunTest : public ::testing::Test {
 protected:
  DemoRunTest() {
    // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char folder[] = "/tmp/DemoRunTest.XXXXXX";
    dir_ = mkdtemp(folder);
  }
  ~DemoRunTest() override { fs::remove_all(dir_); }

  // Runs the program with `arguments` (no shell quoting needed in them); gives its exit status,
  // its standard output and error in `output`.
  // `prefix` goes before the program in the shell's command line.
  int run(const std::string& arguments, const std::string& prefix = "") {
    const fs::path log = dir_ / "output.txt";
    const std::string command =
        prefix + std::string(MOXELL_DEMO_PROGRAM) + " " + arguments + " >" + log.string() + " 2>&1";
    const int status = std::system(command.c_str());
    output = readFile(log);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  fs::path dir_;
  std::string output;
};

// The last "filled N" the live lines show for `name` (the headset's own name, with spaces).
std::int64_t lastFilled(const std::string& output, const std::string& name) {
  std::int64_t filled = -1;
  for (const std::string& line : split(output, '\n')) {
    if (line.rfind(name + " ", 0) != 0) continue;
    const std::size_t at = line.find(" filled ");
    if (at != std::string::npos) filled = std::stoll(line.substr(at + 8));
  }
  return filled;
}

// One headset's two files, checked against each other and against the run's time window: the
// JSON's channels are the CSV's sample columns with their units, host times never decrease and
// lie within the run, the index runs without holes, dummy rows are flagged (as many as the live
// line counted filled) and hold zeros, and every line is whole.
void checkHeadset(const fs::path& out, const std::string& name, const std::string& model,
                  std::uint64_t startNs, std::uint64_t endNs, std::int64_t filled, bool whole = false) {
  SCOPED_TRACE(name);
  const nlohmann::json metadata = nlohmann::json::parse(readFile(out / (name + ".json")));
  EXPECT_EQ(metadata.at("schema_version"), 1);
  EXPECT_EQ(metadata.at("model"), model);
  EXPECT_EQ(metadata.at("sampling_rate"), kRate);
  std::vector<std::string> labels;
  for (const nlohmann::json& channel : metadata.at("channels")) {
    EXPECT_EQ(channel.at("type"), "EEG") << channel.dump();
    EXPECT_EQ(channel.at("unit"), "microvolts") << channel.dump();
    labels.push_back(channel.at("label"));
  }
  ASSERT_FALSE(labels.empty());

  const std::vector<std::string> lines = split(readFile(out / (name + ".csv")), '\n');
  ASSERT_GE(lines.size(), 2u);
  ASSERT_EQ(lines.back(), "") << "the file ends with a line break";
  std::vector<std::string> header = {"host_time_ns", "index", "dummy"};
  header.insert(header.end(), labels.begin(), labels.end());
  EXPECT_EQ(split(lines.front(), ','), header) << "the JSON's channels are the CSV's sample columns";

  const std::size_t rows = lines.size() - 2;
  if (!whole) {
    // The stream starts a few requests after the run's clock does and stops at its end.
    EXPECT_GE(rows, kSeconds * kRate * 7 / 10);
    EXPECT_LE(rows, kSeconds * kRate + kRate / 10);
  }
  std::int64_t previous = -1;
  std::uint64_t previousNs = 0;
  std::int64_t dummies = 0;
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
    const std::vector<std::string> cells = split(lines[i], ',');
    ASSERT_EQ(cells.size(), header.size()) << "line " << i + 1 << ": " << lines[i];
    // Both headsets synchronise their clocks: every row is placed.
    ASSERT_FALSE(cells[0].empty()) << "line " << i + 1;
    const std::uint64_t hostNs = std::stoull(cells[0]);
    ASSERT_GE(hostNs, startNs) << "line " << i + 1;
    ASSERT_LE(hostNs, endNs) << "line " << i + 1;
    // One clock down the column: a sample period (4 ms) from row to row, never back and never
    // a stamp shared by a packet's rows.
    ASSERT_GT(hostNs, previousNs) << "line " << i + 1 << ": host times increase from row to row";
    previousNs = hostNs;
    const std::int64_t index = std::stoll(cells[1]);
    if (previous >= 0) {
      ASSERT_EQ(index, previous + 1) << "line " << i + 1;
    }
    previous = index;
    ASSERT_TRUE(cells[2] == "0" || cells[2] == "1") << "line " << i + 1 << ": " << lines[i];
    const bool dummy = cells[2] == "1";
    dummies += dummy ? 1 : 0;
    for (std::size_t c = 3; c < cells.size(); ++c) {
      std::size_t used = 0;
      const float value = std::stof(cells[c], &used);
      ASSERT_EQ(used, cells[c].size()) << "line " << i + 1 << ": " << cells[c];
      if (dummy) {
        ASSERT_EQ(value, 0.0f) << "line " << i + 1 << ": a dummy row holds the decoder's zeros";
      }
    }
  }
  if (filled >= 0) {
    EXPECT_EQ(dummies, filled) << "dummy rows against the live line's filled count";
  }
}

TEST_F(DemoRunTest, TwoSecondsOfStreamingWriteEachHeadsetsMetadataAndSamples) {
  const fs::path out = dir_ / "out";
  const std::uint64_t startNs = monotonicNs();
  ASSERT_EQ(run("--seconds 2 --out " + out.string()), 0) << output;
  const std::uint64_t endNs = monotonicNs();

  std::set<std::string> files;
  for (const fs::directory_entry& entry : fs::directory_iterator(out)) files.insert(entry.path().filename());
  EXPECT_EQ(files, (std::set<std::string>{"MX_VARIO_0001.csv", "MX_VARIO_0001.json", "MX_ZENTA_0002.csv",
                                          "MX_ZENTA_0002.json"}));
  checkHeadset(out, "MX_VARIO_0001", "VARIO", startNs, endNs, lastFilled(output, "MX VARIO 0001"));
  checkHeadset(out, "MX_ZENTA_0002", "ZENTA", startNs, endNs, lastFilled(output, "MX ZENTA 0002"));

  EXPECT_NE(output.find("Wrote into " + out.string() + ":"), std::string::npos) << output;
  EXPECT_NE(output.find("[##############################] 100%  8192/8192 bytes"), std::string::npos) << output;
}

TEST_F(DemoRunTest, HelpListsEveryOptionAndRunsNothing) {
  ASSERT_EQ(run("--help"), 0);
  for (const char* option : {"--seconds N", "--headsets N", "--out DIR", "--seed N", "--help"}) {
    EXPECT_NE(output.find(option), std::string::npos) << option << " in\n" << output;
  }
  EXPECT_EQ(output.find("Scanning"), std::string::npos) << output;
}

TEST_F(DemoRunTest, ARefusedCommandLineExitsWithStatusTwo) {
  EXPECT_EQ(run("--headsets 1"), 2);
  // Compares the entire output, so a refusal may print this one line and nothing else.
  EXPECT_EQ(output, "moxell-demo: --headsets wants a number of headsets from 2 to 99, not \"1\"\n");
}

// Refused at once, before the scan: the only output is the path and the system's reason.
TEST_F(DemoRunTest, AnOutputFolderThatCannotBeWrittenIsRefusedBeforeTheScanWithItsReason) {
  std::ofstream(dir_ / "file") << "x";
  const fs::path underFile = dir_ / "file" / "out";
  EXPECT_EQ(run("--out " + underFile.string()), 1);
  EXPECT_EQ(output, "moxell-demo: cannot create " + underFile.string() + ": Not a directory\n");

  // A folder that exists but takes no files, also for root: the kernel's own /proc.
  EXPECT_EQ(run("--out /proc"), 1);
  EXPECT_EQ(output, "moxell-demo: cannot write into /proc: No such file or directory\n");
}

// A file size limit that the first CSV reaches mid-run: the recording stops there with the
// path and the system's reason, the program exits 1, and the file keeps its whole lines.
TEST_F(DemoRunTest, TheFirstFailedWriteStopsTheRecordingAndNamesThePathAndTheReason) {
  const fs::path out = dir_ / "out";
  // 100 blocks of 512 bytes (or of 1024, by the shell): past the first 64 KiB write of the
  // eight-channel headset's CSV (about 23 kB/s), well within its 20 s.
  EXPECT_EQ(run("--seconds 20 --out " + out.string(), "ulimit -f 100; exec "), 1) << output;
  const std::string expected =
      "moxell-demo: MX VARIO 0001: cannot write " + (out / "MX_VARIO_0001.csv").string() + ": File too large\n";
  EXPECT_NE(output.find(expected), std::string::npos) << output;
  EXPECT_NE(output.find("Kept what was written into " + out.string() + ":"), std::string::npos) << output;
  EXPECT_EQ(output.find("Updating the firmware"), std::string::npos) << output;
  const std::string csv = readFile(out / "MX_VARIO_0001.csv");
  ASSERT_FALSE(csv.empty());
  EXPECT_EQ(csv.back(), '\n');
  EXPECT_LE(csv.size(), 100u * 1024u);
  checkHeadset(out, "MX_VARIO_0001", "VARIO", 0, UINT64_MAX, -1, /*whole=*/true);
}

// SIGINT and SIGTERM a few seconds into a long run: the streams and links end, every file is
// finished and named, and the status tells which signal it was.
TEST_F(DemoRunTest, ASignalEndsTheRunWithWholeFilesAndItsStatus) {
  struct Case {
    int signal;
    int status;
  };
  for (const Case c : {Case{SIGINT, 130}, Case{SIGTERM, 143}}) {
    SCOPED_TRACE(c.signal);
    const fs::path out = dir_ / ("out-" + std::to_string(c.signal));
    const fs::path log = dir_ / ("log-" + std::to_string(c.signal));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (std::freopen(log.c_str(), "w", stdout) == nullptr || dup2(fileno(stdout), STDERR_FILENO) < 0) _exit(126);
      execl(MOXELL_DEMO_PROGRAM, MOXELL_DEMO_PROGRAM, "--seconds", "600", "--out", out.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    // Waits for two blocks of live lines (a block a second in a log: two seconds of streaming),
    // at most 60 s.
    const auto liveLines = [&] {
      const std::string text = readFile(log);
      std::size_t count = 0;
      for (std::size_t at = text.find(" samples "); at != std::string::npos; at = text.find(" samples ", at + 1)) ++count;
      return count;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (liveLines() < 4 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_GE(liveLines(), 4u) << readFile(log);
    ASSERT_EQ(kill(child, c.signal), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    output = readFile(log);
    ASSERT_TRUE(WIFEXITED(status)) << output;
    EXPECT_EQ(WEXITSTATUS(status), c.status) << output;
    EXPECT_NE(output.find("Wrote into " + out.string() + ":"), std::string::npos) << output;
    EXPECT_EQ(output.find("Updating the firmware"), std::string::npos) << output;
    checkHeadset(out, "MX_VARIO_0001", "VARIO", 0, UINT64_MAX, -1, /*whole=*/true);
    checkHeadset(out, "MX_ZENTA_0002", "ZENTA", 0, UINT64_MAX, -1, /*whole=*/true);
  }
}

}  // namespace
