// DeviceSession: bring-up (initialize) and disconnect.

#include <array>
#include <string_view>
#include <utility>

#include "core/session/DeviceSession.h"
#include "core/session/SessionParsers.h"
#include "protocol/GattUuids.h"

namespace moxell {

namespace {

constexpr std::int64_t kWantedMtu = 512;

std::string uuid(std::string_view characteristic) { return std::string(characteristic); }

}  // namespace

async::Task<Result<void>> DeviceSession::initialize() {
  const std::shared_ptr<DeviceSession> self = shared_from_this();
  // A running stream or update keeps the headset; bring-up would write ready under it, and a
  // second stream would then subscribe over the first. Holding the claim while discovering is
  // written keeps a start from passing its ready test in between.
  if (!claimForBringUp()) co_return std::unexpected(Error(MoxellError::notConnected()));
  state_->setValue(DeviceState::discovering());
  releaseStartClaim();

  std::optional<Error> failure;
  try {
    co_await bringUp();
  } catch (...) {
    failure = Error::fromCurrentException();
  }
  if (!failure) {
    // The link watcher may already have seen the link go down and written disconnected, in
    // which case the compare-and-set finds another state.
    const bool linkUp = connection_->connected()->value();
    if (linkUp && state_->compareAndSet(DeviceState::discovering(), DeviceState::ready())) {
      co_return Result<void>();
    }
    failure = Error(MoxellError::disconnected("the link dropped as the connection was completed"));
  }
  state_->setValue(DeviceState::error(*failure));
  co_return std::unexpected(*failure);
}

async::Task<void> DeviceSession::bringUp() {
  co_await connection_->discoverServices();

  const std::int64_t mtu = co_await connection_->requestMtu(kWantedMtu);
  {
    std::lock_guard lock(mutex_);
    grantedMtu_ = mtu;
  }

  co_await connection_->requestHighThroughput();

  co_await readDeviceInfo();

  const std::optional<DeviceInfo> info = info_->value();
  const std::optional<DeviceHardware> named =
      DeviceHardware::fromDeviceInfo(info->modelNumber(), info->hardwareVersion());
  const DeviceHardware hardware =
      named && named->carries(model_) ? *named : DeviceHardware::legacyDefault(model_);
  {
    std::lock_guard lock(mutex_);
    hardware_ = hardware;
  }

  // No presence test: a headset without Battery Level fails here and ends bring-up.
  co_await connection_->setNotify(uuid(GattUuids::batteryLevelCharacteristic), true);
  const Bytes levelBytes = co_await connection_->read(uuid(GattUuids::batteryLevelCharacteristic));
  const float level = SessionParsers::batteryLevel(levelBytes);
  battery_->setValue(level);
  {
    std::lock_guard lock(decodeMutex_);
    decodeState_->setBatteryPct(level);
  }

  if (connection_->has(GattUuids::batteryLevelStatusCharacteristic)) {
    std::optional<Bytes> status;
    try {
      co_await connection_->setNotify(uuid(GattUuids::batteryLevelStatusCharacteristic), true);
      status = co_await connection_->read(uuid(GattUuids::batteryLevelStatusCharacteristic));
    } catch (const Error&) {
      // The flags are optional: a headset that cannot report them leaves them absent.
    }
    if (status) applyBatteryLevelStatus(*status);
  }

  co_await connection_->setNotify(uuid(GattUuids::streamDataCharacteristic), true);

  co_await writeConfig(chooseConfig());

  startWatchers();
}

async::Task<void> DeviceSession::readDeviceInfo() {
  static constexpr std::array<std::string_view, 5> kCharacteristics = {
      GattUuids::manufacturerNameCharacteristic, GattUuids::modelNumberCharacteristic,
      GattUuids::hardwareVersionCharacteristic, GattUuids::firmwareVersionCharacteristic,
      GattUuids::serialNumberCharacteristic};
  std::array<std::optional<std::string>, 5> texts;
  for (std::size_t i = 0; i < kCharacteristics.size(); ++i) {
    if (!connection_->has(kCharacteristics[i])) continue;
    try {
      const Bytes bytes = co_await connection_->read(uuid(kCharacteristics[i]));
      texts[i] = SessionParsers::deviceInfoText(bytes);
    } catch (const Error&) {
      // An unreadable text is absent; the next one is still read.
    }
  }
  info_->setValue(DeviceInfo(std::move(texts[0]), std::move(texts[1]), std::move(texts[2]),
                             std::move(texts[3]), std::move(texts[4])));
}

DeviceConfig DeviceSession::chooseConfig() {
  const DeviceHardware hardware = this->hardware();
  // The store is host code: called outside the mutex.
  std::optional<DeviceConfig> stored = store_->load(id_);
  if (stored && stored->model() == model_ &&
      hardware.supportedSrates().contains(stored->srate()) && stored->activeCount() >= 1) {
    return std::move(*stored);
  }
  return model_.defaultConfig();
}

async::Task<void> DeviceSession::disconnect() {
  const std::shared_ptr<DeviceSession> self = shared_from_this();
  // Counted before the link goes, so that a running stream that sees the link drop names the
  // host's disconnect as its end.
  hostDisconnects_.fetch_add(1);
  // Clean-up: whatever the radio answers, the session ends disconnected with no watcher left.
  try {
    co_await connection_->setNotify(uuid(GattUuids::streamDataCharacteristic), false);
  } catch (...) {
  }
  try {
    co_await connection_->disconnect();
  } catch (...) {
  }
  markDisconnected();
}

}  // namespace moxell
