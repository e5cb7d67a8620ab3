// DeviceSession: the watcher tasks (link, battery level, battery level status).

#include <utility>

#include "core/session/DeviceSession.h"
#include "core/session/SessionParsers.h"
#include "platform/async/Cancellation.h"
#include "protocol/GattUuids.h"

namespace moxell {

void DeviceSession::startWatchers() {
  // Subscriptions are made before the tasks exist (observe() and stream() are synchronous), so
  // no notification between this call and a watcher's first run is lost; the connection is not
  // called under the mutex.
  const std::weak_ptr<DeviceSession> weak = weak_from_this();
  async::AsyncStream<bool> link = connection_->connected()->stream();
  async::AsyncStream<Bytes> levels = connection_->observe(GattUuids::batteryLevelCharacteristic);
  std::optional<async::AsyncStream<Bytes>> statuses;
  if (connection_->has(GattUuids::batteryLevelStatusCharacteristic)) {
    statuses = connection_->observe(GattUuids::batteryLevelStatusCharacteristic);
  }

  std::vector<async::TaskHandle<void>> previous;
  {
    // Spawning queues the tasks without running them, so each handle is recorded before its
    // watcher can act (a link watcher that stops the watchers at once finds all of them).
    std::lock_guard lock(mutex_);
    previous = std::exchange(watcherTasks_, {});
    watcherTasks_.push_back(async::spawn(linkWatcher(weak, connection_, std::move(link))));
    watcherTasks_.push_back(
        async::spawn(batteryLevelWatcher(weak, connection_, std::move(levels))));
    if (statuses) {
      watcherTasks_.push_back(
          async::spawn(batteryLevelStatusWatcher(weak, connection_, std::move(*statuses))));
    }
  }
  for (const async::TaskHandle<void>& watcher : previous) watcher.cancel();
}

void DeviceSession::stopWatchers() {
  std::vector<async::TaskHandle<void>> taken;
  {
    std::lock_guard lock(mutex_);
    taken = std::exchange(watcherTasks_, {});
  }
  // Cancelling can run stream termination handlers of the connection: outside the mutex.
  for (const async::TaskHandle<void>& watcher : taken) watcher.cancel();
}

std::size_t DeviceSession::watcherCount() const {
  std::lock_guard lock(mutex_);
  return watcherTasks_.size();
}

// Each watcher holds the connection strongly (the streams it waits on are the connection's) and
// the session weakly, so a watcher never keeps its session alive.

async::Task<void> DeviceSession::linkWatcher(std::weak_ptr<DeviceSession> weak,
                                             [[maybe_unused]] std::shared_ptr<GattConnection> connection,
                                             async::AsyncStream<bool> link) {
  while (std::optional<bool> up = co_await link.next()) {
    if (async::isCancelled()) co_return;
    const std::shared_ptr<DeviceSession> session = weak.lock();
    if (!session) co_return;
    if (*up) continue;
    if (session->state_->value().kind() == DeviceState::Kind::disconnected) continue;
    session->markDisconnected();
    co_return;
  }
}

async::Task<void> DeviceSession::batteryLevelWatcher(std::weak_ptr<DeviceSession> weak,
                                                     [[maybe_unused]] std::shared_ptr<GattConnection> connection,
                                                     async::AsyncStream<Bytes> values) {
  while (std::optional<Bytes> value = co_await values.next()) {
    if (async::isCancelled()) co_return;
    const std::shared_ptr<DeviceSession> session = weak.lock();
    if (!session) co_return;
    const float level = SessionParsers::batteryLevel(*value);
    session->battery_->setValue(level);
    // Looked up under the mutex each time: a stream start installs a fresh decode state.
    std::lock_guard lock(session->decodeMutex_);
    session->decodeState_->setBatteryPct(level);
  }
}

async::Task<void> DeviceSession::batteryLevelStatusWatcher(
    std::weak_ptr<DeviceSession> weak, [[maybe_unused]] std::shared_ptr<GattConnection> connection,
    async::AsyncStream<Bytes> values) {
  while (std::optional<Bytes> value = co_await values.next()) {
    if (async::isCancelled()) co_return;
    const std::shared_ptr<DeviceSession> session = weak.lock();
    if (!session) co_return;
    session->applyBatteryLevelStatus(*value);
  }
}

}  // namespace moxell
