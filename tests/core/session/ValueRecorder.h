#pragma once

// ValueRecorder<T>: every value a CurrentValue publishes from its creation on (the current value
// first), collected by a task on the current runtime; the task is cancelled on destruction.

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/support/CurrentValue.h"
#include "platform/async/TaskHandle.h"

namespace moxell {

template <class T>
class ValueRecorder {
 public:
  explicit ValueRecorder(const std::shared_ptr<CurrentValue<T>>& value)
      : values_(std::make_shared<std::vector<T>>()),
        task_(async::spawn(follow(value->stream(), values_))) {}
  ~ValueRecorder() { task_.cancel(); }
  ValueRecorder(const ValueRecorder&) = delete;
  ValueRecorder& operator=(const ValueRecorder&) = delete;

  const std::vector<T>& values() const { return *values_; }

 private:
  static async::Task<void> follow(async::AsyncStream<T> stream,
                                  std::shared_ptr<std::vector<T>> values) {
    while (std::optional<T> v = co_await stream.next()) values->push_back(std::move(*v));
  }

  std::shared_ptr<std::vector<T>> values_;
  async::TaskHandle<void> task_;
};

}  // namespace moxell
