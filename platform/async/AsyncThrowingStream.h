#pragma once

// AsyncThrowingStream<T> and its feeding end ThrowingStreamFeeder<T>: an AsyncStream (see
// AsyncStream.h for the whole contract) whose feeding end may also end it with an error:
//
//   auto [stream, feeder] = async::AsyncThrowingStream<EegChunk>::makeStream();
//   feeder.finish(moxell::Error(...));          // or finish(std::exception_ptr)
//   ...
//   while (auto chunk = co_await stream.next()) { ... }   // throws the error after the buffer
//
// The error is thrown by one next() only, after every element buffered before finish(error);
// later next() calls give std::nullopt. A consumer that stops listening (cancelled task, dropped
// stream) never sees the error.

#include "platform/async/AsyncStream.h"

namespace moxell::async {

template <class T>
using AsyncThrowingStream = BasicAsyncStream<T, true>;
template <class T>
using ThrowingStreamFeeder = BasicStreamFeeder<T, true>;

}  // namespace moxell::async
