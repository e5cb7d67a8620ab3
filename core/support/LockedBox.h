#pragma once

// LockedBox<T>: a mutex and a value, for process-wide settings that any thread may read or write.
//
// value() copies the value under the mutex; setValue(v) replaces it under the mutex (the old
// value is destroyed after the mutex is released). A read followed by a write is two holds of the
// mutex, not one atomic change. Kit-internal; any thread, never suspends.

#include <cstdint>
#include <mutex>
#include <utility>

namespace moxell {

template <class T>
class LockedBox {
 public:
  explicit LockedBox(T initial) : value_(std::move(initial)) {}
  LockedBox(const LockedBox&) = delete;
  LockedBox& operator=(const LockedBox&) = delete;

  T value() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

  void setValue(T v) {
    {
      std::lock_guard lock(mutex_);
      std::swap(value_, v);
    }
  }

 private:
  mutable std::mutex mutex_;
  T value_;
};

// The firmware update's wait for each acknowledgement, in nanoseconds of the runtime's clock:
// 10,000,000,000 (10 s) until written. Created on first use (thread-safe); one per process.
LockedBox<std::uint64_t>& otaAckTimeoutNs();

}  // namespace moxell
