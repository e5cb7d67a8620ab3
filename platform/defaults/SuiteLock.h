#pragma once

// SuiteLock: the lock that serialises the writers of one suite file across processes.
//
// The lock is an advisory `flock` lock, exclusive, on the lock file ".<name>.lock" beside the
// suite file "<name>" (mode 0600, created with its folders, mode 0700, when missing, and never
// removed). The lock cannot be taken on the suite file itself: every write replaces that file by
// a rename, and a lock on the replaced file would serialise nothing. Its name starts with a dot,
// so it can never be a suite file, and it never has the form of a write's temporary name.
//
// Every process that writes the suite takes the lock for its whole read-modify-write, so none
// writes over entries another has just saved. Readers need no lock: the file is only ever
// replaced whole. The lock is released when the object is destroyed, and by the system when the
// process ends in any way.
//
// Thread safety: flock locks belong to an open file, so two objects in one process exclude each
// other too; a thread that takes a second lock on a suite it already locks waits for ever.
// Callers in one process therefore take their own mutex first. acquire() blocks until the lock is
// free; a holder keeps it only for the file operations of one write.

#include <filesystem>
#include <optional>

namespace moxell::defaults {

class SuiteLock {
 public:
  // The lock file for the suite file `suitePath`.
  static std::filesystem::path lockPath(const std::filesystem::path& suitePath);

  // Waits for, and takes, the lock of the suite file `suitePath`. Absent when the lock file
  // cannot be created or opened (no folder can be made, read-only disk) or locked.
  static std::optional<SuiteLock> acquire(const std::filesystem::path& suitePath);

  SuiteLock(SuiteLock&& other) noexcept;
  SuiteLock& operator=(SuiteLock&& other) noexcept;
  SuiteLock(const SuiteLock&) = delete;
  SuiteLock& operator=(const SuiteLock&) = delete;
  ~SuiteLock();

 private:
  explicit SuiteLock(int fd) : fd_(fd) {}
  void release() noexcept;

  int fd_ = -1;  // the open lock file, locked; -1 once moved from
};

}  // namespace moxell::defaults
