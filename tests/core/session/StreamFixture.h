#pragma once

// A brought-up session whose sample stream a test opens, feeds packet by packet through the
// headset model's stream-data notifications, and stops; and a builder of stream packets.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/session/EegChunk.h"
#include "platform/async/AsyncThrowingStream.h"
#include "platform/async/TaskHandle.h"
#include "protocol/GattUuids.h"
#include "tests/core/session/SessionFixture.h"

namespace moxell {

// A stream packet of `frames` frames for `config` on `hardware` (impedance mode off): frame 0
// holds `first` + 1000 x the channel position for every active channel, every later frame adds
// `step` to each (12-bit differences, not scaled), then zero motion, the contact bitmap
// `contactBits` (channel i at bit i) and the trailer with `counter`. With `digitalBits` the
// digital-input tail follows: one bit per frame (bit m of the value for frame m).
inline Bytes streamPacket(const DeviceConfig& config, DeviceHardware hardware,
                          std::uint32_t counter, int frames = 1, std::int32_t first = 0,
                          int step = 0, std::uint32_t contactBits = 0,
                          std::optional<std::uint32_t> digitalBits = std::nullopt) {
  Bytes b;
  const auto u8 = [&](std::uint32_t v) { b.push_back(static_cast<std::uint8_t>(v)); };
  std::int64_t active = 0;
  for (std::size_t i = 0; i < config.active().size(); ++i) {
    if (!config.active()[i]) continue;
    ++active;
    const auto v = static_cast<std::uint32_t>(first + 1000 * static_cast<std::int32_t>(i));
    u8(v & 0xFF);
    u8((v >> 8) & 0xFF);
    u8((v >> 16) & 0xFF);
  }
  // Differences, 12 bits each, most significant bit first.
  bool half = false;
  for (std::int64_t d = 0; d < (frames - 1) * active; ++d) {
    const auto u = static_cast<std::uint32_t>(step) & 0xFFF;
    if (!half) {
      u8(u >> 4);
      u8((u & 0xF) << 4);
    } else {
      b.back() |= static_cast<std::uint8_t>(u >> 8);
      u8(u & 0xFF);
    }
    half = !half;
  }
  b.insert(b.end(), static_cast<std::size_t>(hardware.imuFooterBytes()), 0);
  const std::int64_t contactBytes = (config.channelCount() + 7) / 8;
  for (std::int64_t i = 0; i < contactBytes; ++i) u8((contactBits >> (8 * i)) & 0xFF);
  u8(counter & 0xFF);
  u8((counter >> 8) & 0xFF);
  u8((counter >> 16) & 0xFF);
  u8(counter >> 24);
  u8(static_cast<std::uint32_t>(3 * active));
  if (digitalBits) {
    for (int byte = 0; byte < (frames + 7) / 8; ++byte) u8((*digitalBits >> (8 * byte)) & 0xFF);
    u8(static_cast<std::uint32_t>(frames));
  }
  return b;
}

// What a consumer of a sample stream saw.
struct StreamOutcome {
  std::vector<EegChunk> chunks;
  bool ended = false;
  std::optional<Error> error;  // the error the stream ended with
};

// Collects every chunk of `chunks` into `outcome`, then how the stream ended.
inline async::Task<void> consume(async::AsyncThrowingStream<EegChunk> chunks,
                                 std::shared_ptr<StreamOutcome> outcome) {
  try {
    while (std::optional<EegChunk> chunk = co_await chunks.next()) {
      outcome->chunks.push_back(std::move(*chunk));
    }
  } catch (const Error& e) {
    outcome->error = e;
  }
  outcome->ended = true;
}

class StreamFixture : public SessionFixture {
 protected:
  // A headset of `hardware` without the time-sync characteristic (its pings would interleave
  // with the operations a test checks) and whose packets the test sends itself, brought up.
  void bringUpWithoutTimeSync(DeviceHardware hardware) {
    sim::HeadsetSettings settings = sim::HeadsetSettings::defaults(hardware);
    settings.absent.insert(std::string(GattUuids::timeSyncCharacteristic));
    start(std::move(settings));
    headset->setStreamTimer(false);
    bringUp();
  }

  // Opens a stream and starts its consumer; runs until idle.
  std::shared_ptr<StreamOutcome> open(OutputMode mode = OutputMode::normal,
                                      bool digitalInput = false) {
    auto outcome = std::make_shared<StreamOutcome>();
    consumers.push_back(async::spawn(consume(session->stream(mode, digitalInput), outcome)));
    runtime.runUntilIdle();
    return outcome;
  }
  // Stops the most recent consumer; runs until idle.
  void stopListening() {
    consumers.back().cancel();
    runtime.runUntilIdle();
  }
  // One stream-data notification from the headset; runs until idle.
  void send(const Bytes& packet) {
    ASSERT_TRUE(headset->notify(GattUuids::streamDataCharacteristic, packet));
    runtime.runUntilIdle();
  }

  std::vector<async::TaskHandle<void>> consumers;
};

// The description of the MoxellError or refusal an outcome ended with, "" when none.
inline std::string endError(const StreamOutcome& o) {
  return o.error ? o.error->description() : std::string();
}

}  // namespace moxell
