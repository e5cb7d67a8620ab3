#pragma once

// CurrentValue<T>: the kit's observable value. A mutex-guarded current value that any thread can
// read and write, and that any number of consumers can follow as an asynchronous stream.
//
//   auto state = std::make_shared<CurrentValue<DeviceState>>(DeviceState::connecting());
//   state->setValue(DeviceState::ready());                        // publishes
//   state->update([](std::int64_t& n) { ++n; });                  // atomic read-change-write
//   bool moved = state->compareAndSet(DeviceState::ready(), DeviceState::streaming());
//   async::AsyncStream<DeviceState> s = state->stream();          // a new subscription
//   while (auto v = co_await s.next()) { ... }                    // current value first
//
// Publication: every write publishes, also a value equal to the one before (nothing is
// filtered). A subscriber's stream yields the value current when it subscribed, then the value of
// every later write. Each stream buffers without limit: no value is dropped, however slow its
// consumer.
//
// Order (a choice of this implementation): values are fed to the subscribers while the mutex is
// held, so every subscriber receives the writes in the order in which they took effect on the
// value, also writes made concurrently on different threads, and a new subscriber's first value
// comes before the value of any write that follows its registration. Feeding never blocks (the
// streams are unbounded and hand a waiting consumer's task to its executor instead of running
// it), so holding the mutex for it is short.
//
// Lifetime: a subscription ends when its consumer stops listening (drops the stream, or its task
// is cancelled while iterating); its entry then leaves the subscriber table. A subscription does
// not keep the value alive: it reaches the table through a weak reference. When the value is
// destroyed, every subscriber stream finishes after the values already buffered.
//
// Threads: every member may be called from any thread or task at any time. The mutex is held
// only for the steps on the value and the table and the feeding, never across a suspension.
// update()'s function runs under the mutex and must not use the same CurrentValue (the mutex is
// not re-entrant). The value has identity: it is neither copyable nor movable; share it through
// std::shared_ptr.

#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/async/AsyncStream.h"

namespace moxell {

template <class T>
class CurrentValue {
 public:
  explicit CurrentValue(T initial) : shared_(std::make_shared<Shared>(std::move(initial))) {}
  CurrentValue(const CurrentValue&) = delete;
  CurrentValue& operator=(const CurrentValue&) = delete;

  // A copy of the current value.
  T value() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->value;
  }

  // Stores `v` and publishes it.
  void setValue(T v) {
    std::lock_guard lock(shared_->mutex);
    shared_->value = std::move(v);
    shared_->publishLocked();
  }

  // Runs `change` on the stored value in place under the mutex, then publishes the changed value:
  // the atomic form of a read-change-write.
  template <class F>
    requires std::invocable<F&, T&>
  void update(F&& change) {
    std::lock_guard lock(shared_->mutex);
    change(shared_->value);
    shared_->publishLocked();
  }

  // Stores and publishes `update` only when the current value equals `expect`; true when it did.
  bool compareAndSet(const T& expect, T update)
    requires std::equality_comparable<T>
  {
    std::lock_guard lock(shared_->mutex);
    if (!(shared_->value == expect)) return false;
    shared_->value = std::move(update);
    shared_->publishLocked();
    return true;
  }

  // A new, independent subscription: the current value, then every later write.
  async::AsyncStream<T> stream() {
    auto [stream, feeder] = async::AsyncStream<T>::makeStream();
    std::uint64_t id;
    {
      std::lock_guard lock(shared_->mutex);
      id = shared_->nextId++;
      shared_->subscribers.emplace(id, feeder);
      feeder.yield(T(shared_->value));
    }
    std::weak_ptr<Shared> weak = shared_;
    feeder.onTermination([weak, id](async::StreamTermination) {
      const std::shared_ptr<Shared> shared = weak.lock();
      if (!shared) return;
      async::StreamFeeder<T> removed;
      {
        std::lock_guard lock(shared->mutex);
        auto it = shared->subscribers.find(id);
        if (it == shared->subscribers.end()) return;
        removed = std::move(it->second);
        shared->subscribers.erase(it);
      }
      // `removed` is dropped here, outside the mutex.
    });
    return std::move(stream);
  }

  // Number of live subscriptions (for diagnostics and tests).
  std::size_t subscriberCount() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->subscribers.size();
  }

 private:
  struct Shared {
    explicit Shared(T initial) : value(std::move(initial)) {}

    // Precondition: `mutex` is held.
    void publishLocked() {
      for (auto& [id, feeder] : subscribers) feeder.yield(T(value));
    }

    std::mutex mutex;
    T value;
    // Feeding ends keyed by a per-value subscription number (unique for the value's lifetime).
    std::map<std::uint64_t, async::StreamFeeder<T>> subscribers;
    std::uint64_t nextId = 0;
  };

  std::shared_ptr<Shared> shared_;
};

}  // namespace moxell
