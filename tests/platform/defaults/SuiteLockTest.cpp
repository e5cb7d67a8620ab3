/*
 * Checks the lock that keeps writers of one suite apart. It is taken on a separate hidden file
 * next to the suite, and the tests look at it from outside by trying to lock that file through a
 * second descriptor. They follow the lock through a move, through destruction and through a fork,
 * and expect no lock where its folder cannot be created.
 */
#include "platform/defaults/SuiteLock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "platform/defaults/SuiteFile.h"

namespace moxell::defaults {
namespace {

class SuiteLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "suitelock.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  // Whether another open file (as another process has) could lock the lock file now.
  static bool othersCouldLock(const std::filesystem::path& lockFile) {
    const int fd = ::open(lockFile.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    // flock belongs to the open file, not to the process, so this fresh open conflicts even with a
    // lock held by the test itself. LOCK_NB makes it fail at once instead of waiting.
    const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    // Evaluated before close, which may change errno.
    const bool busy = !locked && errno == EWOULDBLOCK;
    ::close(fd);
    EXPECT_TRUE(locked || busy) << "flock failed, errno " << errno;
    return locked;
  }

  std::filesystem::path root_;
};

TEST_F(SuiteLockTest, HoldsAnExclusiveLockOnAHiddenFileBesideTheSuite) {
  const std::filesystem::path suite = root_ / "a" / "s.json";
  const std::filesystem::path lockFile = root_ / "a" / ".s.json.lock";
  EXPECT_EQ(SuiteLock::lockPath(suite), lockFile);
  {
    std::optional<SuiteLock> lock = SuiteLock::acquire(suite);
    ASSERT_TRUE(lock.has_value());
    struct stat info {};
    ASSERT_EQ(::stat(lockFile.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_FALSE(othersCouldLock(lockFile));

    // A moved lock stays held until its last owner goes.
    SuiteLock moved = std::move(*lock);
    // Destroys the moved-from object, which must not unlock what the new owner holds.
    lock.reset();
    EXPECT_FALSE(othersCouldLock(lockFile));
  }
  EXPECT_TRUE(othersCouldLock(lockFile));
  EXPECT_FALSE(std::filesystem::exists(suite));
}

// A forked child shares the open file, so closing the parent's descriptor alone would leave the
// lock in force. It has to be unlocked explicitly.
TEST_F(SuiteLockTest, IsReleasedEvenWhileAForkedChildHoldsTheDescriptor) {
  const std::filesystem::path suite = root_ / "s.json";
  int toChild[2];
  ASSERT_EQ(::pipe(toChild), 0);
  pid_t child = -1;
  {
    std::optional<SuiteLock> lock = SuiteLock::acquire(suite);
    ASSERT_TRUE(lock.has_value());
    child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Keeps its copy of the descriptor open until the parent is done.
      ::close(toChild[1]);
      // The read below blocks until the parent closes its write end and then returns 0. The child
      // closed its own copy first, since otherwise the end of the pipe would never be reached.
      char done = 0;
      ::_exit(::read(toChild[0], &done, 1) >= 0 ? 0 : 1);
    }
  }
  ::close(toChild[0]);
  EXPECT_TRUE(othersCouldLock(SuiteLock::lockPath(suite)));
  ::close(toChild[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
}

TEST_F(SuiteLockTest, IsNotTakenWhereNoFolderCanBeMade) {
  ASSERT_TRUE(SuiteFile::replaceAtomically(root_ / "plain", "not a folder"));
  EXPECT_FALSE(SuiteLock::acquire(root_ / "plain" / "s.json").has_value());
}

}  // namespace
}  // namespace moxell::defaults
