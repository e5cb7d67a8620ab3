#include "platform/defaults/SuiteFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace moxell::defaults {
namespace {

TEST(SuiteFileTest, ParseKeepsOnlyTheStringMembersOfATopLevelObject) {
  struct Case {
    std::string_view name;
    std::string text;
    SuiteEntries entries;
  };
  const std::string deepArray = std::string(100000, '[') + std::string(100000, ']');
  const std::string deepUnclosed = "{\"a\":" + std::string(100000, '{');
  const Case kCases[] = {
      {"empty text", "", {}},
      {"white space only", " \n\t", {}},
      {"array", "[\"a\",\"b\"]", {}},
      {"string", "\"a\"", {}},
      {"null", "null", {}},
      {"cut short", "{\"a\":\"1\"", {}},
      {"trailing garbage", "{\"a\":\"1\"}x", {}},
      {"string and other members", R"({"a":"1","b":2,"c":null,"d":true,"e":[ "x" ],"f":{"g":"h"}})",
       {{"a", "1"}}},
      {"later member of one name counts", R"({"a":"1","a":"2"})", {{"a", "2"}}},
      {"later non-string member removes the entry", R"({"a":"1","a":3})", {}},
      {"nested string does not reach the top", R"({"x":{"a":"1"},"b":"2"})", {{"b", "2"}}},
      {"escapes decoded", R"({"k\u00e9":"\"q\"\n\u0000"})",
       {{"k\xC3\xA9", std::string("\"q\"\n\0", 5)}}},
      {"deep nesting is skipped", "{\"a\":" + deepArray + ",\"b\":\"v\"}", {{"b", "v"}}},
      {"deep nesting left open is malformed", deepUnclosed, {}},
      {"ill-formed UTF-8 in a string is malformed", "{\"a\":\"\xFF\"}", {}},
      {"lone surrogate escape is malformed", R"({"a":"\ud800"})", {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SuiteFile::parse(c.text), c.entries);
  }
}

TEST(SuiteFileTest, RenderReadsBackAsTheSameEntries) {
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

TEST(SuiteFileTest, RenderRefusesTextThatIsNotUtf8) {
  EXPECT_EQ(SuiteFile::render({{"bad\xFF", "v"}}), std::nullopt);
  EXPECT_EQ(SuiteFile::render({{"k", "bad\xC0\xAF"}}), std::nullopt);
}

class SuiteFileDiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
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
  ASSERT_TRUE(SuiteFile::replaceAtomically(path, "first"));
  ASSERT_TRUE(SuiteFile::replaceAtomically(path, "second"));

  EXPECT_EQ(SuiteFile::read(path), std::optional<std::string>("second"));
  EXPECT_EQ(othersIn(path.parent_path(), "s.json"), std::vector<std::string>{});
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((root_ / "a").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(SuiteFileDiskTest, FailedReplaceLeavesTheTargetAndNoTemporary) {
  // A folder where the file should be: the rename fails after the temporary was written.
  const std::filesystem::path path = root_ / "s.json";
  std::filesystem::create_directory(path);
  EXPECT_FALSE(SuiteFile::replaceAtomically(path, "text"));
  EXPECT_TRUE(std::filesystem::is_directory(path));
  EXPECT_EQ(othersIn(root_, "s.json"), std::vector<std::string>{});

  // A file where a folder should be: no folder, no write.
  ASSERT_TRUE(SuiteFile::replaceAtomically(root_ / "plain", "x"));
  EXPECT_FALSE(SuiteFile::replaceAtomically(root_ / "plain" / "s.json", "text"));
}

TEST_F(SuiteFileDiskTest, ReadOfAMissingFileOrAFolderGivesNothing) {
  EXPECT_EQ(SuiteFile::read(root_ / "missing.json"), std::nullopt);
  EXPECT_EQ(SuiteFile::read(root_), std::nullopt);
}

}  // namespace
}  // namespace moxell::defaults
