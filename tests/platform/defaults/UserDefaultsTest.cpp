#include "platform/defaults/UserDefaults.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/defaults/SuiteFile.h"
#include "tests/support/TemporaryConfigHome.h"

namespace moxell::defaults {
namespace {

// Every test runs with a fresh temporary XDG_CONFIG_HOME, never the real home folder.
class UserDefaultsTest : public ::testing::Test {
 protected:
  std::filesystem::path suitePath(std::string_view name) const {
    return config_ / "moxell" / "preferences" / (std::string(name) + ".json");
  }
  void writeRaw(std::string_view name, std::string_view text) const {
    ASSERT_TRUE(SuiteFile::replaceAtomically(suitePath(name), text));
  }
  SuiteEntries entriesOnDisk(std::string_view name) const {
    return SuiteFile::parse(SuiteFile::read(suitePath(name)).value_or(""));
  }

  testing::TemporaryConfigHome home_{"defaults"};
  const std::filesystem::path& config_ = home_.path();
};

TEST_F(UserDefaultsTest, RefusesSuiteNamesThatCouldLeaveTheFolder) {
  struct Case {
    std::string_view name;
    bool accepted;
  };
  static const std::string kLongest(UserDefaults::maxSuiteNameBytes, 'n');
  static const std::string kTooLong(UserDefaults::maxSuiteNameBytes + 1, 'n');
  const Case kCases[] = {
      {"com.example.eeg", true},
      {"my suite", true},
      {"a..b", true},
      {"trailing.", true},
      {kLongest, true},
      {"", false},
      {".", false},
      {"..", false},
      {".hidden", false},
      {"a/b", false},
      {"/etc/passwd", false},
      {"../escape", false},
      {std::string_view("nul\0inside", 10), false},
      {kTooLong, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(UserDefaults::isAcceptableSuiteName(c.name), c.accepted);
    EXPECT_EQ(UserDefaults::suite(c.name) != nullptr, c.accepted);
  }
}

TEST_F(UserDefaultsTest, StandardSuiteIsNamedAfterTheProgram) {
  EXPECT_EQ(UserDefaults::standardSuiteName(), "UserDefaultsTest");
  const auto standard = UserDefaults::standard();
  EXPECT_EQ(standard->suiteName(), "UserDefaultsTest");
  EXPECT_EQ(standard->path(), suitePath("UserDefaultsTest"));
  EXPECT_EQ(standard, UserDefaults::suite("UserDefaultsTest"));
}

TEST_F(UserDefaultsTest, FolderComesFromXdgConfigHomeElseHome) {
  EXPECT_EQ(UserDefaults::preferencesFolder(), config_ / "moxell" / "preferences");

  const char* savedHome = std::getenv("HOME");
  const std::string home = savedHome ? savedHome : "";
  ASSERT_EQ(::setenv("HOME", config_.c_str(), 1), 0);
  for (const char* xdg : {"", "relative/path"}) {
    SCOPED_TRACE(xdg);
    ASSERT_EQ(::setenv("XDG_CONFIG_HOME", xdg, 1), 0);
    EXPECT_EQ(UserDefaults::preferencesFolder(), config_ / ".config" / "moxell" / "preferences");
  }
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(UserDefaults::preferencesFolder(), config_ / ".config" / "moxell" / "preferences");
  if (savedHome) ::setenv("HOME", home.c_str(), 1);
}

TEST_F(UserDefaultsTest, EntriesAreStoredUnderTheExactKeyAndSharedBySuite) {
  const auto first = UserDefaults::suite("shared");
  const auto second = UserDefaults::suite("shared");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, second);

  EXPECT_EQ(first->string("id-1"), std::nullopt);
  ASSERT_TRUE(first->setString("id-1", "one"));
  ASSERT_TRUE(first->setString("id-2", "two"));
  ASSERT_TRUE(second->setString("id-1", "uno"));

  EXPECT_EQ(second->string("id-1"), std::optional<std::string>("uno"));
  EXPECT_EQ(first->string("ID-1"), std::nullopt);
  EXPECT_EQ(entriesOnDisk("shared"), (SuiteEntries{{"id-1", "uno"}, {"id-2", "two"}}));
  EXPECT_EQ(UserDefaults::suite("other")->string("id-1"), std::nullopt);
}

TEST_F(UserDefaultsTest, EntriesWrittenByAnotherProcessAreSeen) {
  const auto defaults = UserDefaults::suite("external");
  writeRaw("external", R"({"id":"from elsewhere","n":5})");
  EXPECT_EQ(defaults->string("id"), std::optional<std::string>("from elsewhere"));
  EXPECT_EQ(defaults->string("n"), std::nullopt);
}

TEST_F(UserDefaultsTest, UnusableFileReadsEmptyAndIsReplacedOnTheNextWrite) {
  struct Case {
    std::string_view name;
    std::string_view text;
  };
  static constexpr Case kCases[] = {
      {"empty", ""},
      {"malformed", "{\"id\":\"x\""},
      {"array", "[\"id\"]"},
      {"number", "42"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string suiteName = "broken-" + std::string(c.name);
    writeRaw(suiteName, c.text);
    const auto defaults = UserDefaults::suite(suiteName);
    EXPECT_EQ(defaults->string("id"), std::nullopt);
    ASSERT_TRUE(defaults->setString("id", "fresh"));
    EXPECT_EQ(entriesOnDisk(suiteName), (SuiteEntries{{"id", "fresh"}}));
  }
}

TEST_F(UserDefaultsTest, TextThatIsNotUtf8IsNotWrittenAndLeavesTheFile) {
  const auto defaults = UserDefaults::suite("utf8");
  ASSERT_TRUE(defaults->setString("id", "kept"));
  EXPECT_FALSE(defaults->setString("bad\xFF", "v"));
  EXPECT_FALSE(defaults->setString("id", "bad\xED\xA0\x80"));
  EXPECT_EQ(entriesOnDisk("utf8"), (SuiteEntries{{"id", "kept"}}));
}

TEST_F(UserDefaultsTest, WriteThatCannotBeMadeAnswersFalse) {
  // The preferences folder is a plain file: nothing can be created below it.
  ASSERT_TRUE(SuiteFile::replaceAtomically(config_ / "moxell", "not a folder"));
  const auto defaults = UserDefaults::suite("blocked");
  EXPECT_FALSE(defaults->setString("id", "v"));
  EXPECT_EQ(defaults->string("id"), std::nullopt);
}

TEST_F(UserDefaultsTest, ConcurrentWritersOfOneSuiteLoseNoEntry) {
  constexpr int kThreads = 8;
  constexpr int kKeysPerThread = 12;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // Each thread opens the suite itself, as independent stores do.
      const auto defaults = UserDefaults::suite("busy");
      for (int k = 0; k < kKeysPerThread; ++k) {
        const std::string key = "dev-" + std::to_string(t) + "-" + std::to_string(k);
        ASSERT_TRUE(defaults->setString(key, "value of " + key));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  SuiteEntries expected;
  for (int t = 0; t < kThreads; ++t) {
    for (int k = 0; k < kKeysPerThread; ++k) {
      const std::string key = "dev-" + std::to_string(t) + "-" + std::to_string(k);
      expected.emplace(key, "value of " + key);
    }
  }
  EXPECT_EQ(entriesOnDisk("busy"), expected);
}

}  // namespace
}  // namespace moxell::defaults
