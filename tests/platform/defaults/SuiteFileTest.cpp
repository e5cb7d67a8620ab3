/*
 * Covers the file layer of the defaults store in two halves. The first works on text alone:
 * entries are parsed from JSON, rendered and parsed again. The second works in a temporary folder,
 * where files are replaced, read and moved aside, and looks afterwards at modes, error codes and
 * leftover names. Failures are expected as empty results or false, with the existing target left
 * as it was.
 */
#include "platform/defaults/SuiteFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace moxell::defaults {
namespace {

TEST(SuiteFileTest, ParseKeepsOnlyTheStringMembersOfATopLevelObject) {
  struct Case {
    std::string_view name;
    std::string text;
    std::optional<SuiteEntries> entries;  // absent: not a JSON object
  };
  // 100,000 levels would be likely to exhaust the stack of a parser that calls itself once per
  // level, so nesting has to be skipped without deep recursion.
  const std::string deepArray = std::string(100000, '[') + std::string(100000, ']');
  const std::string deepUnclosed = "{\"a\":" + std::string(100000, '{');
  const Case kCases[] = {
      {"empty text", "", std::nullopt},
      {"white space only", " \n\t", std::nullopt},
      {"array", "[\"a\",\"b\"]", std::nullopt},
      {"string", "\"a\"", std::nullopt},
      {"null", "null", std::nullopt},
      {"cut short", "{\"a\":\"1\"", std::nullopt},
      {"trailing garbage", "{\"a\":\"1\"}x", std::nullopt},
      {"empty object", " {} ", SuiteEntries{}},
      {"string and other members", R"({"a":"1","b":2,"c":null,"d":true,"e":[ "x" ],"f":{"g":"h"}})",
       SuiteEntries{{"a", "1"}}},
      {"later member of one name counts", R"({"a":"1","a":"2"})", SuiteEntries{{"a", "2"}}},
      {"later non-string member removes the entry", R"({"a":"1","a":3})", SuiteEntries{}},
      {"nested string does not reach the top", R"({"x":{"a":"1"},"b":"2"})",
       SuiteEntries{{"b", "2"}}},
      {"escapes decoded", R"({"k\u00e9":"\"q\"\n\u0000"})",
       SuiteEntries{{"k\xC3\xA9", std::string("\"q\"\n\0", 5)}}},
      {"deep nesting is skipped", "{\"a\":" + deepArray + ",\"b\":\"v\"}",
       SuiteEntries{{"b", "v"}}},
      {"deep nesting left open is malformed", deepUnclosed, std::nullopt},
      {"ill-formed UTF-8 in a string is malformed", "{\"a\":\"\xFF\"}", std::nullopt},
      {"lone surrogate escape is malformed", R"({"a":"\ud800"})", std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SuiteFile::parseObject(c.text), c.entries);
    // parse gives an empty set for malformed text too, so only parseObject can tell a broken file
    // from an empty object.
    EXPECT_EQ(SuiteFile::parse(c.text), c.entries.value_or(SuiteEntries{}));
  }
}

TEST(SuiteFileTest, RenderReadsBackAsTheSameEntries) {
  // The value with control characters is built with its length, 8 bytes, because a plain literal
  // would end at the embedded NUL and the test would lose the part after it.
  const SuiteEntries entries = {
      {"", "empty key"},
      {"6F2A1C3E-0B7D-4E55-9A61-2F0C8D4B7E19", R"({"model":"ZENTA"})"},
      {"k\xC3\xA9", std::string("ctl\x01\0end", 8)},
  };
  const std::optional<std::string> text = SuiteFile::render(entries);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(SuiteFile::parse(*text), entries);
  EXPECT_EQ(SuiteFile::render({}), std::optional<std::string>("{}\n"));
}

// Keys and values are held to the same rule. The byte FF never occurs in UTF-8, and C0 AF is an
// overlong form, which UTF-8 forbids.
TEST(SuiteFileTest, RenderRefusesTextThatIsNotUtf8) {
  EXPECT_EQ(SuiteFile::render({{"bad\xFF", "v"}}), std::nullopt);
  EXPECT_EQ(SuiteFile::render({{"k", "bad\xC0\xAF"}}), std::nullopt);
}

// Gives each test its own folder and removes it with everything in it afterwards, so leftovers of
// one test cannot show up in the listing of another.
class SuiteFileDiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so the pattern must be a writable string
    // and root_ can be set only after the call.
    std::string pattern = (std::filesystem::temp_directory_path() / "suitefile.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  // Names in `folder` other than `keep`: leftovers of a write.
  static std::vector<std::string> othersIn(const std::filesystem::path& folder,
                                           const std::string& keep) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      if (entry.path().filename() != keep) names.push_back(entry.path().filename().string());
    }
    return names;
  }

  std::filesystem::path root_;
};

TEST_F(SuiteFileDiskTest, ReplaceCreatesPrivateFoldersAndFileAndLeavesNoTemporary) {
  const std::filesystem::path path = root_ / "a" / "b" / "s.json";
  // The first call has to create the folders a and b; the second meets an existing file and has to
  // replace it.
  ASSERT_TRUE(SuiteFile::replaceAtomically(path, "first"));
  ASSERT_TRUE(SuiteFile::replaceAtomically(path, "second"));

  EXPECT_EQ(SuiteFile::read(path), std::optional<std::string>("second"));
  EXPECT_EQ(othersIn(path.parent_path(), "s.json"), std::vector<std::string>{});
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // The mask drops the file type bits, which st_mode also carries, and leaves the permission bits.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((root_ / "a").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(SuiteFileDiskTest, FailedReplaceLeavesTheTargetAndNoTemporary) {
  // A folder where the file should be: the rename fails after the temporary was written.
  const std::filesystem::path path = root_ / "s.json";
  std::filesystem::create_directory(path);
  // The parent folder is writable, so the temporary can be made; the failure comes only at the
  // end, when a file cannot be renamed over a folder.
  EXPECT_FALSE(SuiteFile::replaceAtomically(path, "text"));
  EXPECT_TRUE(std::filesystem::is_directory(path));
  EXPECT_EQ(othersIn(root_, "s.json"), std::vector<std::string>{});

  // A file where a folder should be: no folder, no write.
  ASSERT_TRUE(SuiteFile::replaceAtomically(root_ / "plain", "x"));
  EXPECT_FALSE(SuiteFile::replaceAtomically(root_ / "plain" / "s.json", "text"));
}

TEST_F(SuiteFileDiskTest, ReadOfAMissingFileOrAFolderGivesNothingAndSaysWhy) {
  EXPECT_EQ(SuiteFile::read(root_ / "missing.json"), std::nullopt);
  EXPECT_EQ(SuiteFile::read(root_), std::nullopt);

  // Starts with an error set, so that the successful read below proves that read clears it.
  std::error_code error = std::make_error_code(std::errc::io_error);
  ASSERT_TRUE(SuiteFile::replaceAtomically(root_ / "s.json", "text"));
  EXPECT_EQ(SuiteFile::read(root_ / "s.json", error), std::optional<std::string>("text"));
  EXPECT_EQ(error, std::error_code());
  EXPECT_EQ(SuiteFile::read(root_ / "missing.json", error), std::nullopt);
  EXPECT_EQ(error, std::make_error_code(std::errc::no_such_file_or_directory));
  // On Linux a folder can be opened for reading and only the read itself fails, so a check at
  // opening alone would not notice this case.
  EXPECT_EQ(SuiteFile::read(root_, error), std::nullopt);
  EXPECT_EQ(error, std::make_error_code(std::errc::is_a_directory));
}

TEST_F(SuiteFileDiskTest, MoveAsideNeverReplacesAFileAndFitsTheNameLimit) {
  using namespace std::chrono;
  // A fixed time makes the name predictable: 13h 8min 18s ends up as T130818Z in the stamp.
  const system_clock::time_point when = sys_days{2026y / 12 / 26} + 13h + 8min + 18s;
  const std::string stamp = ".corrupt-20261226T130818Z";

  // Three files moved aside within one second keep three names.
  const std::filesystem::path path = root_ / "s.json";
  std::vector<std::filesystem::path> moved;
  for (const char* text : {"first", "second", "third"}) {
    ASSERT_TRUE(SuiteFile::replaceAtomically(path, text));
    // A failed move is recorded as an empty path, which then shows up as a mismatch in the
    // comparison of the three names.
    moved.push_back(SuiteFile::moveAside(path, when).value_or(""));
  }
  EXPECT_EQ(moved, (std::vector<std::filesystem::path>{root_ / ("s.json" + stamp),
                                                         root_ / ("s.json" + stamp + "-2"),
                                                         root_ / ("s.json" + stamp + "-3")}));
  EXPECT_EQ(SuiteFile::read(moved[0]), std::optional<std::string>("first"));
  EXPECT_EQ(SuiteFile::read(moved[2]), std::optional<std::string>("third"));
  EXPECT_FALSE(std::filesystem::exists(path));
  // The third move took the file away, so there is nothing left to move.
  EXPECT_EQ(SuiteFile::moveAside(path, when), std::nullopt);

  // The longest name: cut before a two-byte character rather than through it, to leave room.
  const std::string longName = std::string(224, 'n') + "\xC3\xA9" + std::string(16, 'n') + ".json";
  // The name has 224 + 2 + 16 + 5 = 247 bytes, and with the 25 of the stamp it would reach 272,
  // beyond the usual limit of 255. Cut to 224 letters it comes to 249, which still leaves room for
  // a suffix such as -2.
  ASSERT_TRUE(SuiteFile::replaceAtomically(root_ / longName, "long"));
  const std::optional<std::filesystem::path> longAside =
      SuiteFile::moveAside(root_ / longName, when);
  EXPECT_EQ(longAside, root_ / (std::string(224, 'n') + stamp));
  EXPECT_EQ(SuiteFile::read(longAside.value_or("")), std::optional<std::string>("long"));
}

}  // namespace
}  // namespace moxell::defaults
