#pragma once

// Internal: taking a mutex that many threads hold for a few pointer moves at a time (the run
// queue's, a timer shard's, a shard of the task registry).
//
// Under contention a plain lock() puts the thread to sleep and makes the holder wake it at
// unlock, two system calls for a section of nanoseconds (on a virtual machine each costs some
// microseconds, and the sleeper's wake-up tens more); trying a little first lets the thread
// through as soon as the holder is done, and it sleeps only when the holder is held up itself.

#include <mutex>

namespace moxell::async::detail {

// A pause for a spinning thread, so that it lets a sibling hardware thread run meanwhile.
inline void cpuRelax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Takes `lock`'s mutex (not held by the caller): up to 100 attempts with a pause between them,
// then a plain lock().
inline void relock(std::unique_lock<std::mutex>& lock) {
  constexpr int kLockPolls = 100;
  for (int i = 0; i < kLockPolls; ++i) {
    if (lock.try_lock()) return;
    cpuRelax();
  }
  lock.lock();
}

inline std::unique_lock<std::mutex> lockBusy(std::mutex& mutex) {
  std::unique_lock lock(mutex, std::defer_lock);
  relock(lock);
  return lock;
}

}  // namespace moxell::async::detail
