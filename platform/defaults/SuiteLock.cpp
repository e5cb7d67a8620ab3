#include "platform/defaults/SuiteLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "platform/defaults/SuiteFile.h"

namespace moxell::defaults {

std::filesystem::path SuiteLock::lockPath(const std::filesystem::path& suitePath) {
  std::string name = ".";
  name += suitePath.filename().string();
  name += ".lock";
  return suitePath.parent_path() / name;
}

std::optional<SuiteLock> SuiteLock::acquire(const std::filesystem::path& suitePath) {
  const std::filesystem::path path = lockPath(suitePath);
  if (!SuiteFile::createFolders(path.parent_path())) return std::nullopt;
  // Read-only: the lock needs no access to the content, and an existing lock file then also opens
  // on a disk mounted read-only, where the write itself may go through a link to another disk.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::nullopt;
  int locked;
  do {
    locked = ::flock(fd, LOCK_EX);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    ::close(fd);
    return std::nullopt;
  }
  return SuiteLock(fd);
}

SuiteLock::SuiteLock(SuiteLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

SuiteLock& SuiteLock::operator=(SuiteLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

SuiteLock::~SuiteLock() { release(); }

void SuiteLock::release() noexcept {
  if (fd_ < 0) return;
  // Unlocked explicitly rather than by the close alone: a child forked meanwhile holds a copy of
  // the descriptor, which would otherwise keep the lock until it exits or runs another program.
  (void)::flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
}

}  // namespace moxell::defaults
