#pragma once

// Internal: the shared state behind AsyncStream / AsyncThrowingStream and their feeding ends.
// See AsyncStream.h for the contract.

#include <coroutine>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/Precondition.h"
#include "platform/async/RuntimeCore.h"

namespace moxell::async {

// Why a stream terminated, as given to its termination handler.
enum class StreamTermination {
  finished,   // the feeding end finished it (finish(), finish(error), last feeding end dropped)
  cancelled,  // the consumer stopped listening (stream dropped, or its task cancelled in next())
};

namespace detail {

template <class T>
class StreamState final : public CancelHook, public std::enable_shared_from_this<StreamState<T>> {
 public:
  using Handler = std::move_only_function<void(StreamTermination)>;

  // Feeding end. False when the stream has terminated (the element is dropped).
  bool yield(T&& value) {
    Waiter waiter;
    {
      std::lock_guard lock(mutex_);
      if (terminated_) return false;
      if (!waiting_) {
        buffer_.push_back(std::move(value));
        return true;
      }
      slot_->emplace(std::move(value));
      waiter = takeWaiterLocked();
    }
    waiter.schedule();
    return true;
  }

  // Feeding end. No effect once terminated. `error` is null for a normal end.
  void finish(std::exception_ptr error) {
    Handler handler;
    Waiter waiter;
    {
      std::lock_guard lock(mutex_);
      if (terminated_) return;
      error_ = std::move(error);
      handler = terminateLocked(StreamTermination::finished);
      // The buffer is empty whenever the consumer waits.
      waiter = takeWaiterLocked();
    }
    if (handler) handler(StreamTermination::finished);
    waiter.schedule();
  }

  // Feeding end. Runs `handler` at once (on this thread) when the stream has already terminated
  // and no handler ran yet; otherwise replaces the handler to run at termination.
  void setTermination(Handler handler) {
    std::optional<StreamTermination> runNow;
    // Destroyed after unlocking: a handler may own the consumer end, whose destructor takes the
    // stream's mutex.
    Handler replaced;
    {
      std::lock_guard lock(mutex_);
      if (!terminated_) {
        replaced = std::exchange(handler_, std::move(handler));
        return;
      }
      if (handlerDue_) {
        handlerDue_ = false;
        runNow = reason_;
      }
    }
    if (runNow && handler) handler(*runNow);
  }

  // Consumer side: the consumer stops listening (stream dropped or its task cancelled).
  void stopListening() {
    Handler handler;
    // The elements and the error the consumer will never see go after unlocking: their
    // destructors are the caller's code.
    std::deque<T> dropped;
    std::exception_ptr droppedError;
    Waiter waiter;
    {
      std::lock_guard lock(mutex_);
      consumerGone_ = true;
      droppedError = std::exchange(error_, nullptr);
      dropped.swap(buffer_);
      if (!terminated_) handler = terminateLocked(StreamTermination::cancelled);
      waiter = takeWaiterLocked();
    }
    if (handler) handler(StreamTermination::cancelled);
    waiter.schedule();
  }

  // The consuming task was cancelled while waiting in next(): the stream terminates.
  void onCancel() override {
    {
      std::lock_guard lock(mutex_);
      if (!waiting_) return;  // a stale hook: the consumer is no longer waiting here
    }
    stopListening();
  }

  // Consumer side, under the stream's rules (one next() at a time).
  enum class Poll { element, end, cancelled, pending };

  // Takes an element into `out` if one is buffered. Sets `errorOut` once the buffer is drained
  // after finish(error).
  Poll poll(std::optional<T>& out, std::exception_ptr& errorOut, bool cancelled) {
    std::lock_guard lock(mutex_);
    MOXELL_PRECONDITION(!waiting_, "a stream has one consumer: next() is awaited by one task at a time");
    if (consumerGone_) return Poll::end;
    if (cancelled) return Poll::cancelled;
    return pollLocked(out, errorOut);
  }

  // Registers the waiter unless something arrived meanwhile (then like poll()).
  Poll suspend(std::optional<T>& out, std::exception_ptr& errorOut, const std::shared_ptr<TaskStateBase>& task,
               std::coroutine_handle<> frame) {
    std::lock_guard lock(mutex_);
    if (consumerGone_) return Poll::end;
    // Checked under the stream's mutex: a cancel() that set the flag after this check finds the
    // waiter registered when its hook takes the mutex.
    if (task->isCancelled()) return Poll::cancelled;
    Poll p = pollLocked(out, errorOut);
    if (p != Poll::pending) return p;
    waiting_ = true;
    waiterTask_ = task;
    waiterFrame_ = frame;
    slot_ = &out;
    return Poll::pending;
  }

  // After the wait: an element, or the end (with the pending error, if any).
  void afterWake(std::exception_ptr& errorOut) {
    std::lock_guard lock(mutex_);
    if (error_ && buffer_.empty()) errorOut = std::exchange(error_, nullptr);
  }

  // An awaiter destroyed while still registered (its frame destroyed by runtime shutdown).
  void forgetWaiter(std::coroutine_handle<> frame) noexcept {
    std::lock_guard lock(mutex_);
    if (waiting_ && waiterFrame_ == frame) clearWaiterLocked();
  }

 private:
  // The consumer parked in next(), taken out of the stream to be queued after the unlock.
  struct Waiter {
    std::shared_ptr<TaskStateBase> task;
    std::coroutine_handle<> frame;
    void schedule() {
      if (task) task->schedule(frame);
    }
  };

  // Precondition: the mutex is held. Empty when no consumer waits.
  Waiter takeWaiterLocked() noexcept {
    if (!waiting_) return {};
    Waiter waiter{std::move(waiterTask_), waiterFrame_};
    clearWaiterLocked();
    return waiter;
  }

  // Precondition: the mutex is held and the stream has not terminated. Marks the end and takes
  // the handler to run after the unlock (none installed yet: it runs when installed).
  Handler terminateLocked(StreamTermination why) {
    terminated_ = true;
    reason_ = why;
    Handler handler = std::move(handler_);
    handler_ = nullptr;
    handlerDue_ = handler == nullptr;
    return handler;
  }

  Poll pollLocked(std::optional<T>& out, std::exception_ptr& errorOut) {
    if (!buffer_.empty()) {
      out.emplace(std::move(buffer_.front()));
      buffer_.pop_front();
      return Poll::element;
    }
    if (terminated_) {
      errorOut = std::exchange(error_, nullptr);
      return Poll::end;
    }
    return Poll::pending;
  }
  void clearWaiterLocked() noexcept {
    waiting_ = false;
    waiterTask_ = nullptr;
    waiterFrame_ = {};
    slot_ = nullptr;
  }

  std::mutex mutex_;
  std::deque<T> buffer_;
  bool terminated_ = false;    // no element is accepted any more
  bool consumerGone_ = false;  // the consumer stopped listening: next() gives the end at once
  StreamTermination reason_ = StreamTermination::finished;
  bool handlerDue_ = false;    // terminated while no handler was installed
  std::exception_ptr error_;   // finish(error), handed to the consumer after the buffer
  Handler handler_;
  bool waiting_ = false;
  std::shared_ptr<TaskStateBase> waiterTask_;
  std::coroutine_handle<> waiterFrame_;
  std::optional<T>* slot_ = nullptr;
};

// Keeps the stream open while any copy of a feeding end lives; the last one finishes it.
template <class T>
struct FeederLife {
  explicit FeederLife(std::shared_ptr<StreamState<T>> s) noexcept : state(std::move(s)) {}
  FeederLife(const FeederLife&) = delete;
  FeederLife& operator=(const FeederLife&) = delete;
  ~FeederLife() { state->finish(nullptr); }
  std::shared_ptr<StreamState<T>> state;
};

template <class T, bool kThrowing>
class NextAwaiter {
 public:
  explicit NextAwaiter(std::shared_ptr<StreamState<T>> s) noexcept : state_(std::move(s)) {}
  NextAwaiter(NextAwaiter&& other) noexcept
      : state_(std::move(other.state_)), result_(std::move(other.result_)), error_(std::move(other.error_)) {}
  ~NextAwaiter() {
    if (registeredFrame_) {
      state_->forgetWaiter(registeredFrame_);
      if (TaskStateBase* self = hookTask_) self->clearCancelHook();
    }
  }

  bool await_ready() {
    TaskStateBase* self = currentTask();
    MOXELL_PRECONDITION(self != nullptr, "a stream's next() is awaited inside a task");
    auto p = state_->poll(result_, error_, self->isCancelled());
    if (p == StreamState<T>::Poll::cancelled) state_->stopListening();
    return p != StreamState<T>::Poll::pending;
  }

  bool await_suspend(std::coroutine_handle<> frame) {
    TaskStateBase* self = currentTask();
    std::shared_ptr<TaskStateBase> task = self->shared_from_this();
    if (!self->setCancelHook(state_)) {
      state_->stopListening();
      return false;
    }
    hookTask_ = self;
    registeredFrame_ = frame;
    auto state = state_;
    auto p = state->suspend(result_, error_, task, frame);
    if (p == StreamState<T>::Poll::pending) return true;  // may already be running elsewhere
    registeredFrame_ = {};
    hookTask_ = nullptr;
    self->clearCancelHook();
    if (p == StreamState<T>::Poll::cancelled) state->stopListening();
    return false;
  }

  std::optional<T> await_resume() {
    if (hookTask_) {
      hookTask_->clearCancelHook();
      hookTask_ = nullptr;
      registeredFrame_ = {};
      if (!result_) state_->afterWake(error_);
    }
    if constexpr (kThrowing) {
      if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
    }
    return std::move(result_);
  }

 private:
  std::shared_ptr<StreamState<T>> state_;
  std::optional<T> result_;
  std::exception_ptr error_;
  std::coroutine_handle<> registeredFrame_;
  TaskStateBase* hookTask_ = nullptr;
};

}  // namespace detail
}  // namespace moxell::async
