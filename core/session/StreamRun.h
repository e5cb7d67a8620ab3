#pragma once

// DeviceSession::StreamRun: what one stream task of a session owns for the life of its stream.
//
// Created by DeviceSession::startStreamTask with the arguments of the stream(...) call; the start
// sequence fills in the rest, step by step. Only the stream task touches it, so it has no lock;
// the tasks it starts (pump, time-sync task, link follower) get their own inputs, never this
// record.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/session/DeviceSession.h"
#include "core/session/EegChunk.h"
#include "core/session/PacketPump.h"
#include "core/session/StreamClock.h"
#include "core/support/MoxellError.h"
#include "platform/async/AsyncThrowingStream.h"
#include "platform/async/TaskHandle.h"
#include "protocol/DecodeState.h"
#include "protocol/DeviceConfig.h"
#include "protocol/DeviceHardware.h"
#include "protocol/EegFrame.h"
#include "protocol/OutputMode.h"

namespace moxell {

struct DeviceSession::StreamRun {
  StreamRun(std::shared_ptr<DeviceSession> session, async::ThrowingStreamFeeder<EegChunk> output,
            OutputMode outputMode, bool digitalInput, async::TaskHandle<void> previous)
      : session(std::move(session)),
        output(std::move(output)),
        outputMode(outputMode),
        digitalInput(digitalInput),
        previous(std::move(previous)) {}

  // Held strongly: the session lives at least as long as its stream task.
  const std::shared_ptr<DeviceSession> session;
  // Finished exactly once, by the last step of the task.
  const async::ThrowingStreamFeeder<EegChunk> output;
  const OutputMode outputMode;
  const bool digitalInput;
  // The session's stream task when this one was created; empty for the first stream.
  const async::TaskHandle<void> previous;
  // The session's count of disconnect() calls when stream(...) was called: a disconnect() after
  // it ends this stream as the host's.
  std::uint64_t disconnectsAtStart = 0;

  // Set by the start sequence.
  bool hasOutputMode = false;
  std::optional<DeviceConfig> config;
  // Shared by every chunk of the stream.
  EegChunk::Labels activeLabels;
  std::vector<std::size_t> activeIndexes;
  std::optional<DeviceHardware> hardware;
  std::shared_ptr<DecodeState> decodeState;
  std::optional<PacketPump> pump;
  std::shared_ptr<StreamClock> clock;
  // The packet loop's list of decoded rows, reused from packet to packet.
  std::vector<EegFrame> frames;
  // Empty when the headset has no time-sync characteristic.
  async::TaskHandle<void> timeSyncTask;
  // Follows the link and the session's state while the stream runs; gives the error that ends
  // the stream when either goes away, absent when it was cancelled first.
  async::TaskHandle<std::optional<MoxellError>> linkFollower;
};

}  // namespace moxell
