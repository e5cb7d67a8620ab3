/*
 * Builds a headset session with its starting values and guards its shared fields and its moves
 * between states. Configuration, hardware revision, granted MTU and the start claim are read and
 * written under one mutex, while the state lives in an observable value with its own
 * synchronisation. A start first takes the claim, then swaps the state, then releases the claim.
 * Both helpers that move the state to disconnected also stop the watchers, after the state has
 * been written.
 */
#include "core/session/DeviceSession.h"

#include <utility>

#include "platform/async/Runtime.h"
#include "protocol/GattUuids.h"

namespace moxell {

DeviceSession::HostClock DeviceSession::defaultHostClock() {
  return [] { return async::nowNs(); };
}

std::shared_ptr<DeviceSession> DeviceSession::create(DeviceId id, std::string name,
                                                     DeviceModel model,
                                                     std::shared_ptr<GattConnection> connection,
                                                     std::shared_ptr<ConfigStore> store,
                                                     HostClock hostClockNs) {
  // make_shared needs a public constructor; the private PassKey type keeps outside code from
  // naming the key and so from bypassing this function.
  return std::make_shared<DeviceSession>(PassKey{}, std::move(id), std::move(name), model,
                                         std::move(connection), std::move(store),
                                         std::move(hostClockNs));
}

DeviceSession::DeviceSession(PassKey, DeviceId id, std::string name, DeviceModel model,
                             std::shared_ptr<GattConnection> connection,
                             std::shared_ptr<ConfigStore> store, HostClock hostClockNs)
    : id_(std::move(id)),
      name_(std::move(name)),
      model_(model),
      connection_(std::move(connection)),
      store_(std::move(store)),
      config_(model.defaultConfig()),
      hardware_(DeviceHardware::legacyDefault(model)),
      decodeState_(std::make_shared<DecodeState>(0, -1.0f, false, 0, 0)),
      hostClockNs_(std::move(hostClockNs)),
      timeSync_(std::make_shared<TimeSync>()),
      state_(std::make_shared<CurrentValue<DeviceState>>(DeviceState::connecting())),
      battery_(std::make_shared<CurrentValue<float>>(-1.0f)),
      contact_(std::make_shared<CurrentValue<std::vector<bool>>>(std::vector<bool>{})),
      missedSamples_(std::make_shared<CurrentValue<std::int64_t>>(0)),
      info_(std::make_shared<CurrentValue<std::optional<DeviceInfo>>>(std::nullopt)),
      charging_(std::make_shared<CurrentValue<std::optional<bool>>>(std::nullopt)),
      chargerConnected_(std::make_shared<CurrentValue<std::optional<bool>>>(std::nullopt)),
      batteryLow_(std::make_shared<CurrentValue<std::optional<bool>>>(std::nullopt)),
      undecodablePackets_(std::make_shared<CurrentValue<std::int64_t>>(0)),
      sampleCounterJumps_(std::make_shared<CurrentValue<std::int64_t>>(0)),
      stalePackets_(std::make_shared<CurrentValue<std::int64_t>>(0)) {}

DeviceSession::~DeviceSession() {
  // No other reference exists any more, so the list needs no lock; the watchers would otherwise
  // wait for ever on streams of the connection they hold.
  for (const async::TaskHandle<void>& watcher : watcherTasks_) watcher.cancel();
}

// The return value is copied before the guard unlocks, so the caller gets a consistent snapshot
// that later changes do not touch.
DeviceHardware DeviceSession::hardware() const {
  std::lock_guard lock(mutex_);
  return hardware_;
}

DeviceConfig DeviceSession::currentConfig() const {
  std::lock_guard lock(mutex_);
  return config_;
}

std::int64_t DeviceSession::grantedMtu() const {
  std::lock_guard lock(mutex_);
  return grantedMtu_;
}

bool DeviceSession::supportsTestSignal() const {
  return connection_->has(GattUuids::outputModeCharacteristic);
}

bool DeviceSession::supportsDigitalInput() const {
  return connection_->has(GattUuids::streamOptionsCharacteristic);
}

// Writes the state unconditionally, unlike swapState(). Call it without holding mutex_, which is
// not recursive and which stopWatchers() needs to empty the list.
void DeviceSession::markDisconnected() {
  state_->setValue(DeviceState::disconnected());
  stopWatchers();
}

// If two starts arrive while the state is ready, the first sets the flag and the second sees it
// and gets false, although the state still reads ready.
bool DeviceSession::claimIfReady() {
  std::lock_guard lock(mutex_);
  if (startClaimed_ || state_->value() != DeviceState::ready()) return false;
  startClaimed_ = true;
  return true;
}

bool DeviceSession::claimForBringUp() {
  std::lock_guard lock(mutex_);
  // Read once, so that both comparisons below judge the same state.
  const DeviceState::Kind kind = state_->value().kind();
  if (startClaimed_ || kind == DeviceState::Kind::streaming ||
      kind == DeviceState::Kind::updating) {
    return false;
  }
  startClaimed_ = true;
  return true;
}

// Clears the flag without checking who holds it, so a caller whose claim was refused must not call
// this: it would free another start's claim.
void DeviceSession::releaseStartClaim() {
  std::lock_guard lock(mutex_);
  startClaimed_ = false;
}

bool DeviceSession::swapState(const DeviceState& expect, DeviceState update) {
  // Taken before the swap, because update is moved from there. A failed swap leaves the watchers
  // running.
  const bool toDisconnected = update.kind() == DeviceState::Kind::disconnected;
  if (!state_->compareAndSet(expect, std::move(update))) return false;
  if (toDisconnected) stopWatchers();
  return true;
}

}  // namespace moxell
