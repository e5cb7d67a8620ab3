// DeviceSession: how a running stream ends: the end sequence, the stop commands, and the follower
// that ends the stream when the link drops or the session is disconnected.
//
// Why a follower: the connection keeps its notification streams open on a link loss, so the
// packet pump alone would wait for ever and the stream would run on, silent, until its consumer
// gave up. The follower watches the connection's `connected` value and the session's state and
// cancels the pump when either goes away; the packet loop then drains what was already received
// and runs the ordinary end sequence, whose stop command fails fast or times out as the
// transport decides, and the stream ends with the follower's disconnected error.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "core/session/StreamRun.h"
#include "platform/async/Race.h"
#include "protocol/GattUuids.h"

namespace moxell {
namespace {

// The first loss the follower's two watchers report; it cancels the pump once.
class LinkLoss {
 public:
  explicit LinkLoss(async::TaskHandle<void> pump) : pump_(std::move(pump)) {}

  void report(MoxellError error) {
    {
      std::lock_guard lock(mutex_);
      if (error_) return;
      error_ = std::move(error);
    }
    pump_.cancel();
  }
  std::optional<MoxellError> error() const {
    std::lock_guard lock(mutex_);
    return error_;
  }

 private:
  const async::TaskHandle<void> pump_;
  mutable std::mutex mutex_;
  std::optional<MoxellError> error_;
};

// True once the host has called disconnect() on the session since the stream(...) call.
using HostDisconnected = std::function<bool()>;

constexpr std::string_view kSessionDisconnected = "the session was disconnected while streaming";
constexpr std::string_view kLinkDropped = "the link dropped while streaming";

// disconnect() ends the link before it writes its state, so the link value usually reports
// first; the host's request is still what ended the stream, and the reason a host can act on.
async::Task<void> watchLink(async::AsyncStream<bool> connected, HostDisconnected hostDisconnected,
                            std::shared_ptr<LinkLoss> loss) {
  while (std::optional<bool> up = co_await connected.next()) {
    if (*up) continue;
    loss->report(MoxellError::disconnected(
        std::string(hostDisconnected() ? kSessionDisconnected : kLinkDropped)));
    co_return;
  }
}

// The link watcher marks the session disconnected on a link loss too, possibly before the link
// value reaches watchLink: a link found down names the loss as the link's, unless the host
// asked for it.
async::Task<void> watchState(async::AsyncStream<DeviceState> states,
                             std::shared_ptr<CurrentValue<bool>> connected,
                             HostDisconnected hostDisconnected, std::shared_ptr<LinkLoss> loss) {
  while (std::optional<DeviceState> state = co_await states.next()) {
    if (state->kind() != DeviceState::Kind::disconnected) continue;
    const bool byHost = hostDisconnected() || connected->value();
    loss->report(
        MoxellError::disconnected(std::string(byHost ? kSessionDisconnected : kLinkDropped)));
    co_return;
  }
}

async::Task<std::optional<MoxellError>> followLink(async::AsyncStream<bool> links,
                                                   async::AsyncStream<DeviceState> states,
                                                   std::shared_ptr<CurrentValue<bool>> connected,
                                                   HostDisconnected hostDisconnected,
                                                   async::TaskHandle<void> pump) {
  auto loss = std::make_shared<LinkLoss>(std::move(pump));
  async::Task<void> link = watchLink(std::move(links), hostDisconnected, loss);
  async::Task<void> state =
      watchState(std::move(states), std::move(connected), std::move(hostDisconnected), loss);
  // Cancelling the follower cancels both watchers, whose streams then end.
  co_await async::race(std::move(link), std::move(state));
  co_return loss->error();
}

}  // namespace

async::Task<bool> DeviceSession::writeIgnoringErrors(std::shared_ptr<GattConnection> connection,
                                                     std::string characteristic, Bytes value) {
  try {
    co_await connection->write(std::move(characteristic), std::move(value));
    co_return true;
  } catch (...) {
    // A stop command is clean-up: whatever the radio answers, the stream goes on ending.
  }
  co_return false;
}

async::Task<void> DeviceSession::sendStopCommands(
    std::vector<std::pair<std::string_view, std::uint8_t>> commands) {
  for (const auto& [characteristic, byte] : commands) {
    // A task of its own, so that a cancelled stream task still gets its stop command written.
    async::TaskHandle<bool> stop =
        async::spawn(writeIgnoringErrors(connection_, std::string(characteristic), Bytes{byte}));
    try {
      co_await stop.value();
    } catch (...) {
      // Only a runtime being destroyed ends the task with an error.
    }
  }
}

async::TaskHandle<std::optional<MoxellError>> DeviceSession::startLinkFollower(
    async::TaskHandle<void> pump, std::uint64_t disconnectsAtStart) {
  // Subscribed here, synchronously: each stream starts with the current value, so a loss before
  // the follower first runs is seen too.
  std::shared_ptr<CurrentValue<bool>> connected = connection_->connected();
  async::AsyncStream<bool> links = connected->stream();
  async::AsyncStream<DeviceState> states = state_->stream();
  // Weak: the follower's inputs never keep the session alive (the stream task does).
  HostDisconnected hostDisconnected = [weak = weak_from_this(), disconnectsAtStart] {
    const std::shared_ptr<DeviceSession> session = weak.lock();
    return session && session->hostDisconnects_.load() != disconnectsAtStart;
  };
  return async::spawn(followLink(std::move(links), std::move(states), std::move(connected),
                                 std::move(hostDisconnected), std::move(pump)));
}

async::Task<void> DeviceSession::endStream(StreamRun& run) {
  std::optional<MoxellError> lost;
  run.linkFollower.cancel();
  try {
    lost = co_await run.linkFollower.value();
  } catch (...) {
    // Only a runtime being destroyed ends the follower with an error.
  }

  if (run.timeSyncTask) {
    run.timeSyncTask.cancel();
    try {
      co_await run.timeSyncTask.value();
    } catch (...) {
      // As above: the time-sync task itself never fails.
    }
    timeSync_->endStream();
  }
  {
    std::lock_guard lock(mutex_);
    if (runningStream_ == run.clock) runningStream_ = nullptr;
  }
  run.pump->task.cancel();
  // Only the stream itself is stopped, also with digital input.
  std::vector<std::pair<std::string_view, std::uint8_t>> stop{
      {GattUuids::streamControlCharacteristic, 0x00}};
  co_await sendStopCommands(std::move(stop));
  // After a loss the session is not ready for another stream: it moves to disconnected here, as
  // the link watcher would a moment later, so that no host sees a ready session without a link.
  // Another task's state (disconnected by now, as a rule) is left as it is.
  swapState(DeviceState::streaming(), lost ? DeviceState::disconnected() : DeviceState::ready());
  if (lost) {
    run.output.finish(Error(std::move(*lost)));
  } else {
    run.output.finish();
  }
}

}  // namespace moxell
