/*
 * Answers GATT requests from one mutex-guarded state and pushes notifications to the attached
 * link. Requests and test controls normalise the characteristic's text, take the lock and find the
 * entry in the table; a write then goes to a handler that changes configuration, stream, firmware
 * or plain stored state. Stream status and active configuration live in their own members, which
 * reads answer instead of the table's bytes. Notifications are never sent directly: they are
 * queued under the lock, and a single delivering caller drains the queue with the lock released
 * around each link call. Attaching or detaching a link resets everything that belongs to a
 * connection.
 */
#include "sim/HeadsetModel.h"

#include <algorithm>
#include <utility>

#include "platform/async/Runtime.h"
#include "protocol/DeviceConfig.h"
#include "protocol/GattUuids.h"
#include "protocol/PacketCodec.h"
#include "sim/HeadsetClock.h"

namespace moxell::sim {
namespace {

// Characteristic identifiers arrive as GattUuids texts; a central that renders them in lower
// case still names the same attribute.
std::string canonical(std::string_view uuid) {
  // Plain range arithmetic touches ASCII letters only and does not depend on the locale: "2a-f0"
  // becomes "2A-F0". Applying it twice changes nothing, so callers may pass text that is already
  // canonical to findLocked, which converts again.
  std::string out(uuid);
  std::transform(out.begin(), out.end(), out.begin(), [](char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  });
  return out;
}

Bytes textBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Compares exactly, so the text must already be canonical. handleWriteLocked relies on this list
// to reject an empty stream-control write before it looks at value[0].
bool isOneByte(std::string_view uuid) {
  return uuid == GattUuids::streamControlCharacteristic ||
         uuid == GattUuids::outputModeCharacteristic ||
         uuid == GattUuids::streamOptionsCharacteristic ||
         uuid == GattUuids::stayOnWhileChargingCharacteristic ||
         uuid == GattUuids::idlePowerOffCharacteristic;
}

}  // namespace

std::shared_ptr<HeadsetModel> HeadsetModel::create(HeadsetSettings settings) {
  // std::make_shared could not reach the private constructor. The object must be owned by a
  // shared_ptr for the enable_shared_from_this base to work.
  return std::shared_ptr<HeadsetModel>(new HeadsetModel(settings));
}

std::shared_ptr<HeadsetModel> HeadsetModel::create(DeviceHardware hardware, int index) {
  return create(HeadsetSettings::defaults(hardware, index));
}

std::shared_ptr<HeadsetModel> HeadsetModel::create(DeviceModel model, int index) {
  return create(HeadsetSettings::defaults(model, index));
}

// Builds the table in layers, and the order decides who wins: the hardware's profile, then added
// characteristics, then texts and initial values, and last the absent list, which removes an entry
// even if an earlier step added it. The *Locked helpers run here without the mutex because no
// other thread can know the object yet.
HeadsetModel::HeadsetModel(const HeadsetSettings& s)
    : model_(s.model),
      hardware_(s.hardware),
      identifier_(s.identifier),
      advertisedName_(s.advertisedName),
      rssi_(s.rssi),
      maxMtu_(s.maxMtu),
      activeConfig_(PacketCodec::encodeConfig(s.model.defaultConfig())) {
  for (const GattService& service : GattProfile::forHardware(s.hardware)) {
    for (const GattCharacteristic& c : service.characteristics) {
      table_.emplace(c.uuid, Characteristic{c.properties, {}, false});
    }
  }
  for (const std::string& uuid : s.added) {
    // An identifier the profile does not know is skipped silently, and emplace leaves an entry the
    // hardware already has as it is.
    if (std::optional<GattCharacteristic> c = GattProfile::characteristic(canonical(uuid))) {
      table_.emplace(c->uuid, Characteristic{c->properties, {}, false});
    }
  }
  // Holds pointers into the settings, so an unset text can be told from a set one: unset removes
  // the characteristic altogether, and a read then answers invalidHandle rather than empty bytes.
  const std::pair<std::string_view, const std::optional<std::string>*> texts[] = {
      {GattUuids::manufacturerNameCharacteristic, &s.manufacturer},
      {GattUuids::modelNumberCharacteristic, &s.modelNumber},
      {GattUuids::hardwareVersionCharacteristic, &s.hardwareVersion},
      {GattUuids::firmwareVersionCharacteristic, &s.firmwareVersion},
      {GattUuids::serialNumberCharacteristic, &s.serialNumber},
  };
  for (const auto& [uuid, text] : texts) {
    if (!text->has_value()) {
      table_.erase(std::string(uuid));
    } else if (Characteristic* c = findLocked(uuid)) {
      c->value = textBytes(**text);
    }
  }
  const std::pair<std::string_view, Bytes> values[] = {
      {GattUuids::batteryLevelCharacteristic, Bytes{s.batteryLevel}},
      {GattUuids::batteryLevelStatusCharacteristic, s.batteryLevelStatus},
      {GattUuids::batteryEnergyStatusCharacteristic, s.batteryEnergyStatus},
      {GattUuids::batteryHealthStatusCharacteristic, s.batteryHealthStatus},
      {GattUuids::stayOnWhileChargingCharacteristic,
       Bytes{static_cast<std::uint8_t>(s.stayOnWhileCharging ? 1 : 0)}},
      {GattUuids::idlePowerOffCharacteristic, Bytes{s.idlePowerOffMinutes}},
      {GattUuids::outputModeCharacteristic, Bytes{0}},
      {GattUuids::streamOptionsCharacteristic, Bytes{0}},
  };
  for (const auto& [uuid, value] : values) {
    // Values are given only to characteristics already in the table; a setting for one this
    // hardware lacks has no effect and does not create it.
    if (Characteristic* c = findLocked(uuid)) c->value = value;
  }
  for (const std::string& uuid : s.absent) table_.erase(canonical(uuid));
  if (s.hardware.hasAccel()) accel_ = {0, 0, static_cast<std::int16_t>(s.hardware.accelCountsPerG())};
}

HeadsetModel::Characteristic* HeadsetModel::findLocked(std::string_view characteristic) {
  // The returned pointer refers into the map: it stays good while other entries come and go, but
  // not once its own entry is erased, so it must not be used after the mutex has been released.
  auto it = table_.find(canonical(characteristic));
  return it == table_.end() ? nullptr : &it->second;
}

const HeadsetModel::Characteristic* HeadsetModel::findLocked(std::string_view characteristic) const {
  auto it = table_.find(canonical(characteristic));
  return it == table_.end() ? nullptr : &it->second;
}

std::vector<GattService> HeadsetModel::services() const {
  std::lock_guard lock(mutex_);
  std::vector<GattService> out;
  // Starts from the whole profile rather than the hardware's part of it, so that characteristics
  // added later are listed too. Each service is a copy and can be trimmed freely.
  for (GattService service : GattProfile::all()) {
    std::erase_if(service.characteristics,
                  [&](const GattCharacteristic& c) { return !table_.contains(c.uuid); });
    // Relies on the erase_if above: every characteristic still here is in the table, so find
    // cannot return end().
    for (GattCharacteristic& c : service.characteristics) c.properties = table_.find(c.uuid)->second.properties;
    if (!service.characteristics.empty()) out.push_back(std::move(service));
  }
  return out;
}

bool HeadsetModel::has(std::string_view characteristic) const {
  std::lock_guard lock(mutex_);
  return findLocked(characteristic) != nullptr;
}

AttResult<Bytes> HeadsetModel::read(std::string_view characteristic, AnswerTiming* timing) {
  const std::string uuid = canonical(characteristic);
  std::lock_guard lock(mutex_);
  if (recordsRequests_) received_.append(LoggedOperation::read(uuid));
  double uplinkUs = 0;
  // Timing is drawn before the lookup, so a refused request has its timing filled in as well.
  drawTimingLocked(timing, &uplinkUs);
  const Characteristic* c = findLocked(uuid);
  if (c == nullptr) return std::unexpected(AttError::invalidHandle());
  if (!c->allows(CharacteristicProperty::read)) return std::unexpected(AttError::readNotPermitted());
  // These two answers come from their own members, but only after the table has confirmed that the
  // characteristic exists and may be read.
  if (uuid == GattUuids::streamStatusCharacteristic) return status_;
  if (uuid == GattUuids::channelsConfigCharacteristic) return activeConfig_;
  if (uuid == GattUuids::timeSyncCharacteristic) {
    // The headset reads its clock when the request reaches it, uplinkUs after it was issued.
    return timeSyncReplyLocked(static_cast<double>(async::nowNs()) / 1000.0 + uplinkUs);
  }
  return c->value;
}

AttResult<void> HeadsetModel::write(std::string_view characteristic,
                                    std::span<const std::uint8_t> value, bool withResponse,
                                    AnswerTiming* timing) {
  const std::string uuid = canonical(characteristic);
  // A unique_lock rather than a lock_guard, because deliver releases and retakes it.
  std::unique_lock lock(mutex_);
  drawTimingLocked(timing, nullptr);
  const Bytes bytes(value.begin(), value.end());
  if (recordsRequests_) {
    received_.append(withResponse ? LoggedOperation::write(uuid, bytes)
                                  : LoggedOperation::writeWithoutResponse(uuid, bytes));
  }
  Characteristic* c = findLocked(uuid);
  if (c == nullptr) return std::unexpected(AttError::invalidHandle());
  const std::uint8_t needed =
      withResponse ? CharacteristicProperty::write : CharacteristicProperty::writeWithoutResponse;
  if (!c->allows(needed)) return std::unexpected(AttError::writeNotPermitted());
  // The result is settled before deliver runs. Delivery opens the lock, and a link calling back
  // could then remove the entry that c points to.
  AttResult<void> result = handleWriteLocked(uuid, *c, value, timing);
  deliver(lock);
  return result;
}

AttResult<void> HeadsetModel::handleWriteLocked(const std::string& uuid, Characteristic& c,
                                                std::span<const std::uint8_t> value,
                                                AnswerTiming* timing) {
  if (isOneByte(uuid) && value.size() != 1) {
    return std::unexpected(AttError::invalidAttributeValueLength());
  }
  // Comes after the length check, so a one-byte characteristic written with two bytes leaves
  // lastWrite() unchanged, although received() has logged the request when recording is on.
  lastWrites_[uuid] = Bytes(value.begin(), value.end());
  if (uuid == GattUuids::channelsConfigCharacteristic) {
    if (!rejectsConfiguration_ && isValidConfigLocked(value)) {
      activeConfig_.assign(value.begin(), value.end());
      // A rejected configuration leaves streaming_ alone, so status 2 can stand while the stream
      // runs; the next accepted configuration brings the status back to 1.
      status_ = Bytes{streaming_ ? statusStreaming : statusIdle};
    } else {
      status_ = Bytes{statusConfigRejected};
    }
  } else if (uuid == GattUuids::streamControlCharacteristic) {
    if (value[0] == 0x01) {
      // A start command ends any running stream first, even when the start is then made to fail,
      // so a failed restart leaves the headset stopped.
      stopStreamLocked();
      streaming_ = !startFails_;
      status_ = Bytes{startFails_ ? statusStartFailed : statusStreaming};
      if (streaming_) startStreamLocked();
    } else if (value[0] == 0x00) {
      stopStreamLocked();
      streaming_ = false;
      status_ = Bytes{statusIdle};
    }
  } else if (uuid == GattUuids::firmwareUpdateControlCharacteristic ||
             uuid == GattUuids::firmwareUpdatePacketCharacteristic) {
    return handleFirmwareWriteLocked(uuid, value, timing);
  } else {
    c.value.assign(value.begin(), value.end());
  }
  return {};
}

// The layout is one impedance code, n gains, one bias bit per channel rounded up to bytes, and a
// rate code. With 8 channels that is 1 + 8 + 1 + 1 = 11 bytes: gains at 1 to 8, bias at 9, rate at
// 10. Bias bits are not judged. The length must be checked first, since the later steps index the
// payload.
bool HeadsetModel::isValidConfigLocked(std::span<const std::uint8_t> payload) const {
  const auto n = static_cast<std::size_t>(model_.channelCount());
  const std::size_t biasBytes = (n + 7) / 8;
  if (payload.size() != n + biasBytes + 2) return false;
  if (payload[0] > 3) return false;
  for (std::size_t i = 1; i <= n; ++i) {
    switch (payload[i]) {
      case 0: case 1: case 2: case 4: case 6: case 8: case 12: case 24: break;
      default: return false;
    }
  }
  const std::uint8_t rate = payload.back();
  return rate >= 3 && rate <= 6;
}

AttResult<void> HeadsetModel::setNotify(std::string_view characteristic, bool enable,
                                        AnswerTiming* timing) {
  const std::string uuid = canonical(characteristic);
  std::lock_guard lock(mutex_);
  drawTimingLocked(timing, nullptr);
  if (recordsRequests_) received_.append(LoggedOperation::setNotify(uuid, enable));
  Characteristic* c = findLocked(uuid);
  if (c == nullptr) return std::unexpected(AttError::invalidHandle());
  if (!c->allows(CharacteristicProperty::notify)) {
    return std::unexpected(AttError::requestNotSupported());
  }
  // Only flips the switch; the current value is not sent on enabling.
  c->notifying = enable;
  return {};
}

std::int64_t HeadsetModel::exchangeMtu(std::int64_t wanted) {
  std::lock_guard lock(mutex_);
  if (recordsRequests_) received_.append(LoggedOperation::requestMtu(wanted));
  // The lower bound is applied last and so wins: with a maximum of 185, a wish for 247 gives 185
  // and a wish for 10 gives 23.
  mtu_ = std::max<std::int64_t>(23, std::min(wanted, maxMtu_));
  return mtu_;
}

void HeadsetModel::attach(const std::shared_ptr<HeadsetLink>& link) {
  std::lock_guard lock(mutex_);
  resetLinkStateLocked();
  link_ = link;
  // The raw address is only compared, never dereferenced. It still identifies the link when the
  // weak pointer has expired, for example while the link is being destroyed.
  linkIdentity_ = link.get();
}

void HeadsetModel::detach(const HeadsetLink* link) {
  std::lock_guard lock(mutex_);
  // A late detach from a link that has been replaced must not switch off its successor's
  // notifications or stream.
  if (link == nullptr || link != linkIdentity_) return;
  resetLinkStateLocked();
  link_.reset();
  linkIdentity_ = nullptr;
}

bool HeadsetModel::linkAttached() const {
  std::lock_guard lock(mutex_);
  return !link_.expired();
}

void HeadsetModel::resetLinkStateLocked() {
  for (auto& [uuid, c] : table_) c.notifying = false;
  mtu_ = 23;
  stopStreamLocked();
  firmwareTransferring_ = false;
  // Status goes back to idle only if a stream was running; a rejected configuration (2) or failed
  // start (3) remains readable over the next link.
  if (streaming_) {
    streaming_ = false;
    status_ = Bytes{statusIdle};
  }
}

bool HeadsetModel::queueNotificationLocked(const std::string& uuid, const Characteristic& c) {
  if (!c.notifying || link_.expired()) return false;
  // Link and value are captured now: a later change of the value does not alter this notification,
  // and it goes to the link attached at this moment even if another replaces it before delivery.
  outbox_.push_back(Outgoing{link_, uuid, c.value, std::nullopt, false});
  return true;
}

void HeadsetModel::deliver(std::unique_lock<std::mutex>& lock) {
  // One deliverer at a time keeps the values in the order they were queued; a caller that finds
  // delivery under way leaves its value to that deliverer.
  if (delivering_) return;
  delivering_ = true;
  // The queue is re-read after each call, so anything a link queues by calling back into the model
  // is sent by this same loop, after what was queued earlier.
  while (!outbox_.empty()) {
    Outgoing next = std::move(outbox_.front());
    outbox_.pop_front();
    std::shared_ptr<HeadsetLink> link = next.link.lock();
    lock.unlock();
    if (link && next.dropReason) {
      link->onHeadsetDisconnect(*next.dropReason);
    } else if (link) {
      // Never destroyed: the shared runtime's threads may deliver while static objects are
      // destroyed at exit.
      static const std::string* const streamData = new std::string(GattUuids::streamDataCharacteristic);
      link->onNotification(next.streamData ? *streamData : next.characteristic, std::move(next.value));
    }
    // Released before relocking because this may be the last owner: a link whose destructor calls
    // detach would otherwise block on the mutex this thread holds.
    link.reset();
    lock.lock();
  }
  delivering_ = false;
}

bool HeadsetModel::notify(std::string_view characteristic, Bytes value) {
  const std::string uuid = canonical(characteristic);
  std::unique_lock lock(mutex_);
  Characteristic* c = findLocked(uuid);
  if (c == nullptr) return false;
  c->value = std::move(value);
  // The value is stored even when nothing is sent. True means queued: if another caller is
  // delivering, the link may receive it after this returns.
  const bool sent = queueNotificationLocked(uuid, *c);
  deliver(lock);
  return sent;
}

void HeadsetModel::setValue(std::string_view characteristic, Bytes value) {
  const std::string uuid = canonical(characteristic);
  std::lock_guard lock(mutex_);
  // Both members are updated even when the characteristic is not in the table, and a configuration
  // set here skips isValidConfigLocked. The copies must precede the move below.
  if (uuid == GattUuids::streamStatusCharacteristic) status_ = value;
  if (uuid == GattUuids::channelsConfigCharacteristic) activeConfig_ = value;
  if (Characteristic* c = findLocked(uuid)) c->value = std::move(value);
}

void HeadsetModel::setBatteryLevel(std::uint8_t percent) {
  notify(GattUuids::batteryLevelCharacteristic, Bytes{percent});
}

void HeadsetModel::setBatteryLevelStatus(Bytes value) {
  notify(GattUuids::batteryLevelStatusCharacteristic, std::move(value));
}

void HeadsetModel::setBatteryEnergyStatus(Bytes value) {
  setValue(GattUuids::batteryEnergyStatusCharacteristic, std::move(value));
}

void HeadsetModel::setBatteryHealthStatus(Bytes value) {
  setValue(GattUuids::batteryHealthStatusCharacteristic, std::move(value));
}

void HeadsetModel::removeCharacteristic(std::string_view characteristic) {
  std::lock_guard lock(mutex_);
  // The stored value and notification switch go with the entry, so adding the characteristic again
  // starts with an empty value and notifications off. Its last write is kept.
  table_.erase(canonical(characteristic));
}

void HeadsetModel::addCharacteristic(std::string_view characteristic) {
  std::optional<GattCharacteristic> c = GattProfile::characteristic(canonical(characteristic));
  if (!c) return;
  std::lock_guard lock(mutex_);
  table_.emplace(c->uuid, Characteristic{c->properties, {}, false});
}

void HeadsetModel::setRejectsConfiguration(bool reject) {
  std::lock_guard lock(mutex_);
  rejectsConfiguration_ = reject;
}

void HeadsetModel::setStreamStartFails(bool fail) {
  std::lock_guard lock(mutex_);
  // A stream already running continues; the flag is consulted only when a start command arrives.
  startFails_ = fail;
}

Bytes HeadsetModel::channelsConfig() const {
  std::lock_guard lock(mutex_);
  return activeConfig_;
}

bool HeadsetModel::isStreaming() const {
  std::lock_guard lock(mutex_);
  return streaming_;
}

Bytes HeadsetModel::streamStatus() const {
  std::lock_guard lock(mutex_);
  return status_;
}

bool HeadsetModel::isNotifying(std::string_view characteristic) const {
  std::lock_guard lock(mutex_);
  const Characteristic* c = findLocked(characteristic);
  return c != nullptr && c->notifying;
}

// Unlike read, this ignores the read property, logs nothing and draws no timing, so observing the
// model does not disturb it.
std::optional<Bytes> HeadsetModel::value(std::string_view characteristic) const {
  const std::string uuid = canonical(characteristic);
  std::lock_guard lock(mutex_);
  const Characteristic* c = findLocked(uuid);
  if (c == nullptr) return std::nullopt;
  if (uuid == GattUuids::streamStatusCharacteristic) return status_;
  if (uuid == GattUuids::channelsConfigCharacteristic) return activeConfig_;
  return c->value;
}

std::optional<Bytes> HeadsetModel::lastWrite(std::string_view characteristic) const {
  std::lock_guard lock(mutex_);
  auto it = lastWrites_.find(canonical(characteristic));
  if (it == lastWrites_.end()) return std::nullopt;
  return it->second;
}

void HeadsetModel::setRecordsRequests(bool record) {
  std::lock_guard lock(mutex_);
  // Switching recording off keeps the requests logged so far.
  recordsRequests_ = record;
}

OperationLog HeadsetModel::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

}  // namespace moxell::sim
