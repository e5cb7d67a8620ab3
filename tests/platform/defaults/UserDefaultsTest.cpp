/*
 * Tests the defaults store from suite names down to the files on disk. The fixture points the
 * configuration folder at a temporary place; tests write through the store and then read the files
 * directly, or plant files first and read through the store. Broken files, unreadable files,
 * symbolic links and blocked folders check that a write either keeps the existing data or answers
 * false. The last two tests let threads and then two processes write one suite at the same time
 * and expect the entries of all writers to survive.
 */
#include "platform/defaults/UserDefaults.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

// While alive, the calling thread lacks the capabilities that let a privileged user read and
// write any file whatever its mode, so that mode bits deny it too. Changes nothing for a user
// without them.
class WithoutFileAccessOverride {
 public:
  WithoutFileAccessOverride() {
    // With dropped_ still false, the destructor leaves the capabilities alone.
    if (::syscall(SYS_capget, &header_, saved_) != 0) return;
    // Version 3 of the interface spreads the capability bits over two 32-bit words, hence two
    // structures.
    __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
    for (const int capability : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
      // CAP_DAC_OVERRIDE is 1 and CAP_DAC_READ_SEARCH is 2, so both fall in word 0, as bits 1 and
      // 2. Only the effective set is reduced; the permitted set stays whole, and that is what
      // allows the destructor to raise them again.
      reduced[capability / 32].effective &= ~(1u << (capability % 32));
    }
    dropped_ = ::syscall(SYS_capset, &header_, reduced) == 0;
  }
  WithoutFileAccessOverride(const WithoutFileAccessOverride&) = delete;
  WithoutFileAccessOverride& operator=(const WithoutFileAccessOverride&) = delete;
  ~WithoutFileAccessOverride() {
    if (dropped_) (void)::syscall(SYS_capset, &header_, saved_);
  }

 private:
  // The 0 is the thread id field and means the calling thread.
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2] = {};
  bool dropped_ = false;
};

// For example, writer "child" and n = 7 give "child-7". The writer's name keeps the keys of two
// processes apart.
std::string deviceKey(std::string_view writer, int n) {
  return std::string(writer) + "-" + std::to_string(n);
}

// Saves the entries deviceKey(writer, 0..count-1) into the suite, one save each; the number of
// saves that failed.
int saveEntries(std::string_view suite, std::string_view writer, int count) {
  const auto defaults = UserDefaults::suite(suite);
  int failed = 0;
  for (int n = 0; n < count; ++n) {
    const std::string key = deviceKey(writer, n);
    // The value is derived from the key, so a test can rebuild the expected entries without any
    // exchange with the writer.
    if (!defaults->setString(key, "value of " + key)) ++failed;
  }
  return failed;
}

// Every test runs with a fresh temporary XDG_CONFIG_HOME, never the real home folder.
class UserDefaultsTest : public ::testing::Test {
 protected:
  std::filesystem::path suitePath(std::string_view name) const {
    return config_ / "moxell" / "preferences" / (std::string(name) + ".json");
  }
  void writeRaw(std::string_view name, std::string_view text) const {
    ASSERT_TRUE(SuiteFile::replaceAtomically(suitePath(name), text));
  }
  // Reads the file without going through UserDefaults, so a test sees what was really stored. A
  // missing, unreadable or malformed file gives an empty set here, so an empty result does not say
  // which it was.
  SuiteEntries entriesOnDisk(std::string_view name) const {
    return SuiteFile::parse(SuiteFile::read(suitePath(name)).value_or(""));
  }
  // The texts of the files that writes moved aside from the suite, in name order.
  std::vector<std::string> asideTexts(std::string_view name) const {
    const std::string prefix = std::string(name) + ".json.corrupt-";
    std::vector<std::filesystem::path> paths;
    for (const auto& entry : std::filesystem::directory_iterator(suitePath(name).parent_path())) {
      if (entry.path().filename().string().starts_with(prefix)) paths.push_back(entry.path());
    }
    // A directory iterator gives no fixed order. Sorted by name, the plain stamp comes before the
    // same stamp with -2.
    std::sort(paths.begin(), paths.end());
    std::vector<std::string> texts;
    for (const auto& path : paths) texts.push_back(SuiteFile::read(path).value_or("(unreadable)"));
    return texts;
  }

  // Must stay declared before config_: members are initialized in declaration order, and config_
  // refers to the path that home_ provides.
  testing::TemporaryConfigHome home_{"defaults"};
  const std::filesystem::path& config_ = home_.path();
};

TEST_F(UserDefaultsTest, RefusesSuiteNamesThatCouldLeaveTheFolder) {
  struct Case {
    std::string_view name;
    bool accepted;
  };
  // The two lengths sit on either side of the limit: exactly the maximum is accepted, one byte
  // more is refused.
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
    // A refused name gives a null pointer, so a caller with a name from outside has to check
    // before using the store.
    EXPECT_EQ(UserDefaults::suite(c.name) != nullptr, c.accepted);
  }
}

TEST_F(UserDefaultsTest, StandardSuiteIsNamedAfterTheProgram) {
  // Holds only while the test executable itself is called UserDefaultsTest.
  EXPECT_EQ(UserDefaults::standardSuiteName(), "UserDefaultsTest");
  const auto standard = UserDefaults::standard();
  EXPECT_EQ(standard->suiteName(), "UserDefaultsTest");
  EXPECT_EQ(standard->path(), suitePath("UserDefaultsTest"));
  // Compares pointers: asking for the suite by name must give the very same object as standard().
  EXPECT_EQ(standard, UserDefaults::suite("UserDefaultsTest"));
}

TEST_F(UserDefaultsTest, FolderComesFromXdgConfigHomeElseHome) {
  EXPECT_EQ(UserDefaults::preferencesFolder(), config_ / "moxell" / "preferences");

  const char* savedHome = std::getenv("HOME");
  // Copied because the setenv below may invalidate the pointer that getenv returned.
  const std::string home = savedHome ? savedHome : "";
  ASSERT_EQ(::setenv("HOME", config_.c_str(), 1), 0);
  // An empty or relative value has to count as not set, so the folder falls back to .config below
  // HOME.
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
  // Keys are case-sensitive.
  EXPECT_EQ(first->string("ID-1"), std::nullopt);
  // The second write of id-1 replaced only that entry; id-2 has to be carried over from the file.
  EXPECT_EQ(entriesOnDisk("shared"), (SuiteEntries{{"id-1", "uno"}, {"id-2", "two"}}));
  EXPECT_EQ(UserDefaults::suite("other")->string("id-1"), std::nullopt);
}

TEST_F(UserDefaultsTest, EntriesWrittenByAnotherProcessAreSeen) {
  const auto defaults = UserDefaults::suite("external");
  // The file appears only after the store was opened, so the store cannot answer from contents it
  // loaded at opening.
  writeRaw("external", R"({"id":"from elsewhere","n":5})");
  EXPECT_EQ(defaults->string("id"), std::optional<std::string>("from elsewhere"));
  // The number is present in the file, but only string members count as entries.
  EXPECT_EQ(defaults->string("n"), std::nullopt);
}

TEST_F(UserDefaultsTest, UnparsableFileReadsEmptyAndIsMovedAsideByTheNextWrite) {
  struct Case {
    std::string_view name;
    std::string_view text;
  };
  static constexpr Case kCases[] = {
      {"empty", ""},
      {"cut short", R"({"old-1":"kept","old-2":"kep)"},
      {"array", "[\"id\"]"},
      {"number", "42"},
      {"ill-formed UTF-8", "{\"old\":\"\xC3\"}"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string suiteName = "broken-" + std::string(c.name);
    const auto defaults = UserDefaults::suite(suiteName);
    // Twice, as fast as it goes: two bad files within one second are both kept.
    for (const char* value : {"fresh", "fresher"}) {
      // In the second round this overwrites the good file left by the first round, so the next
      // write meets a broken file again.
      writeRaw(suiteName, c.text);
      // Reading must only answer nothing; it is the write that follows which moves the broken file
      // away.
      EXPECT_EQ(defaults->string("id"), std::nullopt);
      ASSERT_TRUE(defaults->setString("id", value));
      EXPECT_EQ(entriesOnDisk(suiteName), (SuiteEntries{{"id", value}}));
    }
    EXPECT_EQ(asideTexts(suiteName), (std::vector<std::string>{std::string(c.text),
                                                                std::string(c.text)}));
  }
}

TEST_F(UserDefaultsTest, FileThatCannotBeReadIsNotWritten) {
  constexpr std::string_view kText = R"({"old":"kept"})";
  writeRaw("private", kText);
  const std::filesystem::path path = suitePath("private");
  ASSERT_EQ(::chmod(path.c_str(), 0), 0);
  {
    // Without this, a test run as root would read the file in spite of mode 0.
    const WithoutFileAccessOverride unprivileged;
    // Tries the mode out before relying on it: if the file still opens, the situation under test
    // cannot be produced and the test is skipped.
    const int probe = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (probe >= 0) {
      ::close(probe);
      GTEST_SKIP() << "this user reads files whose mode forbids reading, even without the "
                      "capabilities that allow it";
    }
    const auto defaults = UserDefaults::suite("private");
    EXPECT_EQ(defaults->string("old"), std::nullopt);
    // The folder is still writable, so a rename over the file would succeed and destroy the old
    // entry. The write must therefore stop because the read failed.
    EXPECT_FALSE(defaults->setString("id", "new"));
  }
  // Runs after the block has restored the capabilities, and makes the file readable again for the
  // checks.
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  EXPECT_EQ(SuiteFile::read(path), std::optional<std::string>(kText));
  EXPECT_EQ(asideTexts("private"), std::vector<std::string>{});
}

TEST_F(UserDefaultsTest, WritesGoThroughSymbolicLinksToTheFileAtTheEnd) {
  // "linked" is a relative link to a second link, which names the file elsewhere absolutely.
  const std::filesystem::path elsewhere = config_ / "elsewhere";
  ASSERT_TRUE(SuiteFile::replaceAtomically(elsewhere / "real.json", R"({"old":"kept"})"));
  std::filesystem::create_symlink(elsewhere / "real.json", elsewhere / "hop.json");
  std::filesystem::create_directories(suitePath("linked").parent_path());
  // A relative target is resolved from the folder that holds the link: two steps up from
  // moxell/preferences is config_, and from there it goes to elsewhere/hop.json.
  std::filesystem::create_symlink("../../elsewhere/hop.json", suitePath("linked"));
  // "dangling" names a file that does not exist yet.
  std::filesystem::create_symlink(elsewhere / "later.json", suitePath("dangling"));

  ASSERT_TRUE(UserDefaults::suite("linked")->setString("id", "new"));
  ASSERT_TRUE(UserDefaults::suite("dangling")->setString("id", "first"));

  // A rename onto the link's own path would have turned the link into a regular file, so the store
  // has to find the final target first and replace that.
  EXPECT_TRUE(std::filesystem::is_symlink(suitePath("linked")));
  EXPECT_TRUE(std::filesystem::is_symlink(elsewhere / "hop.json"));
  EXPECT_EQ(SuiteFile::parse(SuiteFile::read(elsewhere / "real.json").value_or("")),
            (SuiteEntries{{"id", "new"}, {"old", "kept"}}));
  EXPECT_TRUE(std::filesystem::is_symlink(suitePath("dangling")));
  EXPECT_EQ(SuiteFile::parse(SuiteFile::read(elsewhere / "later.json").value_or("")),
            (SuiteEntries{{"id", "first"}}));
}

TEST_F(UserDefaultsTest, LinkThatLoopsIsNotWritten) {
  std::filesystem::create_directories(suitePath("loop").parent_path());
  // The link names itself, so following it never reaches a file.
  std::filesystem::create_symlink("loop.json", suitePath("loop"));
  EXPECT_FALSE(UserDefaults::suite("loop")->setString("id", "v"));
  EXPECT_EQ(std::filesystem::read_symlink(suitePath("loop")), "loop.json");
}

TEST_F(UserDefaultsTest, TextThatIsNotUtf8IsNotWrittenAndLeavesTheFile) {
  const auto defaults = UserDefaults::suite("utf8");
  ASSERT_TRUE(defaults->setString("id", "kept"));
  EXPECT_FALSE(defaults->setString("bad\xFF", "v"));
  // ED A0 80 is the surrogate U+D800 written in UTF-8 form, which is ill-formed. The key id
  // already exists, so this also checks that a refused value leaves the stored one in place.
  EXPECT_FALSE(defaults->setString("id", "bad\xED\xA0\x80"));
  EXPECT_EQ(entriesOnDisk("utf8"), (SuiteEntries{{"id", "kept"}}));
}

TEST_F(UserDefaultsTest, WriteThatCannotBeMadeAnswersFalse) {
  // The preferences folder is a plain file: nothing can be created below it.
  ASSERT_TRUE(SuiteFile::replaceAtomically(config_ / "moxell", "not a folder"));
  const auto defaults = UserDefaults::suite("blocked");
  EXPECT_FALSE(defaults->setString("id", "v"));
  // Reading fails quietly in the same situation, as if the entry did not exist.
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
        // A save reads the whole file, changes one entry and writes it back. If two threads did
        // this from the same starting contents, the later write would drop the other's entry. A
        // failed assertion here ends only this thread's function.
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
  // All 8 × 12 = 96 entries must be there, compared with the file rather than with what a store
  // answers.
  EXPECT_EQ(entriesOnDisk("busy"), expected);
}

TEST_F(UserDefaultsTest, TwoProcessesWritingOneSuiteLoseNoEntry) {
  constexpr int kEntriesPerProcess = 100;
  // The pipe is the starting gate: the child waits on it until the parent writes one byte.
  int start[2];
  ASSERT_EQ(::pipe(start), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child shares nothing with this process but the file system. It leaves by _exit so
    // that the fixture's destructor, which removes the folder, runs only in the parent.
    ::close(start[1]);
    char go = 0;
    // If the parent closes the pipe without writing, read returns 0, started is false and the
    // child exits with 1 instead of waiting forever.
    const bool started = ::read(start[0], &go, 1) == 1;
    ::_exit(started && saveEntries("crowded", "child", kEntriesPerProcess) == 0 ? 0 : 1);
  }
  ::close(start[0]);
  // Both processes begin their saves together.
  const bool released = ::write(start[1], "g", 1) == 1;
  ::close(start[1]);
  // -1 marks that the child was never released, so the check for 0 failures below fails as well.
  const int parentFailures = released ? saveEntries("crowded", "parent", kEntriesPerProcess) : -1;
  int status = 0;
  // The child has to be finished before the file is compared, or its last saves could still be
  // missing.
  ASSERT_EQ(::waitpid(child, &status, 0), child);

  EXPECT_EQ(parentFailures, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  SuiteEntries expected;
  for (const std::string_view writer : {"parent", "child"}) {
    for (int n = 0; n < kEntriesPerProcess; ++n) {
      expected.emplace(deviceKey(writer, n), "value of " + deviceKey(writer, n));
    }
  }
  EXPECT_EQ(entriesOnDisk("crowded"), expected);
}

}  // namespace
}  // namespace moxell::defaults
