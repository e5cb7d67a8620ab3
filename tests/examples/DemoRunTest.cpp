// The demo program run as a new user runs it: the built program with its command line, checked
// by what it writes. This is the one test that runs on the real clock (the demo's own 2 s run).

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/wait.h>
#include <time.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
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
  int run(const std::string& arguments) {
    const fs::path log = dir_ / "output.txt";
    // The order of the redirections matters: standard error is pointed at the log only after
    // standard output has been, so both end up in the same file.
    const std::string command = std::string(MOXELL_DEMO_PROGRAM) + " " + arguments + " >" + log.string() + " 2>&1";
    const int status = std::system(command.c_str());
    output = readFile(log);
    // WEXITSTATUS has a meaning only after a normal exit. The -1 for other endings lies outside 0
    // to 255, so it cannot be mistaken for a real exit status.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  fs::path dir_;
  std::string output;
};

// One headset's two files, checked against each other and against the run's time window.
void checkHeadset(const fs::path& out, const std::string& name, const std::string& model,
                  std::uint64_t startNs, std::uint64_t endNs) {
  SCOPED_TRACE(name);
  const nlohmann::json metadata = nlohmann::json::parse(readFile(out / (name + ".json")));
  EXPECT_EQ(metadata.at("schema_version"), 1);
  EXPECT_EQ(metadata.at("model"), model);
  EXPECT_EQ(metadata.at("sampling_rate"), kRate);
  std::vector<std::string> eegLabels;
  for (const nlohmann::json& channel : metadata.at("channels")) {
    // Only channels of type EEG have a column in the CSV, in the order the metadata lists them;
    // the header check below relies on that order.
    if (channel.at("type") == "EEG") eegLabels.push_back(channel.at("label"));
  }
  ASSERT_FALSE(eegLabels.empty());

  const std::vector<std::string> lines = split(readFile(out / (name + ".csv")), '\n');
  ASSERT_GE(lines.size(), 2u);
  // An empty last part proves the final line break, and the row count and the loop below both
  // depend on it being there.
  ASSERT_EQ(lines.back(), "") << "the file ends with a line break";
  std::vector<std::string> header = {"host_time_ns", "index"};
  header.insert(header.end(), eegLabels.begin(), eegLabels.end());
  EXPECT_EQ(split(lines.front(), ','), header);

  // Takes off the header and the empty part after the last line break. Two seconds at 250 Hz are
  // 500 rows nominally, and the limits below accept 350 to 525.
  const std::size_t rows = lines.size() - 2;
  // The stream starts a few requests after the run's clock does and stops at its end.
  EXPECT_GE(rows, kSeconds * kRate * 7 / 10);
  EXPECT_LE(rows, kSeconds * kRate + kRate / 10);
  // -1 means no row has been read yet, so the stream may start at any index; from then on each
  // index must be exactly one more than the last, and a lost or repeated sample fails.
  std::int64_t previous = -1;
  // Starts after the header and stops before the empty last part.
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
    const std::vector<std::string> cells = split(lines[i], ',');
    ASSERT_EQ(cells.size(), header.size()) << "line " << i + 1 << ": " << lines[i];
    const std::uint64_t hostNs = std::stoull(cells[0]);
    ASSERT_GE(hostNs, startNs) << "line " << i + 1;
    ASSERT_LE(hostNs, endNs) << "line " << i + 1;
    const std::int64_t index = std::stoll(cells[1]);
    if (previous >= 0) {
      ASSERT_EQ(index, previous + 1) << "line " << i + 1;
    }
    previous = index;
    for (std::size_t c = 2; c < cells.size(); ++c) {
      // stof stops at the first character it cannot use, so only a count equal to the cell's
      // length shows that the whole cell is a number.
      std::size_t used = 0;
      std::stof(cells[c], &used);
      ASSERT_EQ(used, cells[c].size()) << "line " << i + 1 << ": " << cells[c];
    }
  }
}

TEST_F(DemoRunTest, TwoSecondsOfStreamingWriteEachHeadsetsMetadataAndSamples) {
  const fs::path out = dir_ / "out";
  // The two clock readings enclose the whole run, so each row's host time must fall between them.
  const std::uint64_t startNs = monotonicNs();
  ASSERT_EQ(run("--seconds 2 --out " + out.string()), 0) << output;
  const std::uint64_t endNs = monotonicNs();

  // Comparing sets makes the directory's listing order irrelevant, while an extra or missing file
  // still fails.
  std::set<std::string> files;
  for (const fs::directory_entry& entry : fs::directory_iterator(out)) files.insert(entry.path().filename());
  EXPECT_EQ(files, (std::set<std::string>{"MX_VARIO_0001.csv", "MX_VARIO_0001.json", "MX_ZENTA_0002.csv",
                                          "MX_ZENTA_0002.json"}));
  checkHeadset(out, "MX_VARIO_0001", "VARIO", startNs, endNs);
  checkHeadset(out, "MX_ZENTA_0002", "ZENTA", startNs, endNs);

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

TEST_F(DemoRunTest, AnOutputFolderThatCannotBeMadeFailsBeforeAnythingRuns) {
  // A regular file stands where a parent folder is needed, so creating the folder fails whatever
  // the user's permissions are.
  std::ofstream(dir_ / "file") << "x";
  const fs::path out = dir_ / "file" / "out";
  EXPECT_EQ(run("--out " + out.string()), 1);
  // rfind with position 0 tests only the start of the text; the reason after the colon is not
  // compared.
  EXPECT_EQ(output.rfind("moxell-demo: cannot create " + out.string() + ": ", 0), 0u) << output;
  EXPECT_EQ(output.find("Scanning"), std::string::npos) << output;
}

}  // namespace
