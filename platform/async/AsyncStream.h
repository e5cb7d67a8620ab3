#pragma once

// AsyncStream<T> and its feeding end StreamFeeder<T>: a single-consumer, unbounded, asynchronous
// sequence of values. AsyncThrowingStream<T> (AsyncThrowingStream.h) is the same with an error
// at the end.
//
//   auto [stream, feeder] = async::AsyncStream<int>::makeStream();
//   feeder.onTermination([weak](async::StreamTermination) { /* unsubscribe; runs once */ });
//   feeder.yield(1);                                    // any thread, never blocks
//   feeder.finish();
//   ...
//   while (std::optional<int> v = co_await stream.next()) { use(*v); }   // inside a task
//   (keep the declaration form: g++ 12 miscompiles `while (co_await stream.next()) {}`)
//
// Consumer (AsyncStream, move-only, belongs to one task at a time):
// - co_await next() gives the oldest buffered element; when none is buffered it waits for the
//   next yield(), or gives std::nullopt (no element) once the stream has finished and its buffer
//   is drained. Elements buffered before finish() are all delivered first.
// - Cancellation: when the consuming task is cancelled, next() gives std::nullopt at once (also
//   with elements buffered, which are dropped) and the stream terminates with
//   StreamTermination::cancelled; a wait in progress ends the same way when the task becomes
//   cancelled. Every later next() gives std::nullopt.
// - Destroying the AsyncStream stops listening: buffered elements are dropped, the stream
//   terminates (cancelled), later yields report false. Safe while feeders yield on other threads.
// - One next() at a time: a second task awaiting next() while one waits is a precondition failure.
//
// Feeding end (StreamFeeder, copyable; all copies feed the same stream):
// - yield(v): buffers v (no limit, nothing is dropped) or hands it to the waiting consumer, whose
//   task is then queued on its runtime (never run inline). True when accepted, false when the
//   stream has terminated (v is discarded). Any thread; never blocks; safe under the caller's
//   own mutex (it takes only the stream's own mutex and the executor's queue).
// - finish(): ends the stream; later yields report false; the consumer gets the buffered elements
//   and then the end. Idempotent.
// - Dropping the last copy of the feeding end finishes the stream.
// - onTermination(handler): the handler runs exactly once, when the stream terminates: at
//   finish() (StreamTermination::finished, also when elements remain buffered) or when the
//   consumer stops listening (StreamTermination::cancelled), whichever comes first. It runs on
//   the thread that caused the termination, outside every lock of the stream, so it may take the
//   caller's mutexes (not one that thread already holds while calling finish/cancel/dropping).
//   Installed after the termination, it runs at once on the installing thread. A later install
//   replaces an earlier one that has not run; the replaced one is destroyed outside the stream's
//   lock, so a handler may own the consumer end (a subscription captured in it). It must not hold a feeding end of its own stream
//   (that keeps the stream open), and it must not throw: it can run from a destructor (the
//   stream's or the last feeding end's), where an exception stops the program.
//
// Elements are moved in and out; T needs to be move-constructible only.

#include <memory>
#include <utility>

#include "platform/async/StreamState.h"

namespace moxell::async {

template <class T, bool kThrowing>
class BasicStreamFeeder;

template <class T, bool kThrowing>
class BasicAsyncStream {
 public:
  using Feeder = BasicStreamFeeder<T, kThrowing>;

  // A new stream and its feeding end.
  static std::pair<BasicAsyncStream, Feeder> makeStream() {
    auto state = std::make_shared<detail::StreamState<T>>();
    return {BasicAsyncStream(state), Feeder(std::make_shared<detail::FeederLife<T>>(state))};
  }

  BasicAsyncStream(BasicAsyncStream&&) noexcept = default;
  BasicAsyncStream& operator=(BasicAsyncStream&& other) noexcept {
    if (this != &other) {
      stop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  BasicAsyncStream(const BasicAsyncStream&) = delete;
  BasicAsyncStream& operator=(const BasicAsyncStream&) = delete;
  ~BasicAsyncStream() { stop(); }

  // co_await next(): see the header comment. On an AsyncThrowingStream it throws the error given
  // to finish(error) once, after the buffered elements; later calls give std::nullopt.
  detail::NextAwaiter<T, kThrowing> next() {
    MOXELL_PRECONDITION(state_ != nullptr, "next() on a moved-from stream");
    return detail::NextAwaiter<T, kThrowing>(state_);
  }

 private:
  explicit BasicAsyncStream(std::shared_ptr<detail::StreamState<T>> s) noexcept : state_(std::move(s)) {}
  void stop() {
    if (state_) std::exchange(state_, nullptr)->stopListening();
  }
  std::shared_ptr<detail::StreamState<T>> state_;
};

template <class T, bool kThrowing>
class BasicStreamFeeder {
 public:
  // An empty feeding end feeds nothing; yield() reports false, finish() does nothing.
  BasicStreamFeeder() noexcept = default;

  bool yield(T value) const {
    if (!life_) return false;
    return life_->state->yield(std::move(value));
  }
  void finish() const {
    if (life_) life_->state->finish(nullptr);
  }
  // Throwing streams only: ends the stream with `error`, which next() throws after the buffer.
  void finish(std::exception_ptr error) const
    requires kThrowing
  {
    if (life_) life_->state->finish(std::move(error));
  }
  template <class E>
    requires(kThrowing && !std::is_same_v<std::decay_t<E>, std::exception_ptr>)
  void finish(E&& error) const {
    finish(std::make_exception_ptr(std::forward<E>(error)));
  }

  void onTermination(std::move_only_function<void(StreamTermination)> handler) const {
    if (life_) life_->state->setTermination(std::move(handler));
  }

  explicit operator bool() const noexcept { return life_ != nullptr; }

 private:
  friend class BasicAsyncStream<T, kThrowing>;
  explicit BasicStreamFeeder(std::shared_ptr<detail::FeederLife<T>> life) noexcept : life_(std::move(life)) {}
  std::shared_ptr<detail::FeederLife<T>> life_;
};

template <class T>
using AsyncStream = BasicAsyncStream<T, false>;
template <class T>
using StreamFeeder = BasicStreamFeeder<T, false>;

}  // namespace moxell::async
