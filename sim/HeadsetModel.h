#pragma once

// HeadsetModel: the behaviour of one simulated headset, written once and hosted by every
// simulated link (SimulatedConnection, SimulatedTransport, the simulated central). It is the
// headset's ATT server: a GATT table, requests answered with bytes or an ATT error, and
// notifications pushed to the one link attached to it. It knows nothing of the kit's connection
// interfaces; faults of the link (late or missing answers, link loss) are the link's business.
//
//   auto headset = HeadsetModel::create(DeviceModel::piko);            // defaults, one line
//   headset->setRejectsConfiguration(true);                            // status 2 after a write
//   headset->setBatteryLevel(42);                                      // notifies when switched on
//   EXPECT_EQ(headset->channelsConfig(), PacketCodec::encodeConfig(config));
//
// Requests (read, write, setNotify, exchangeMtu) take the characteristic as its GattUuids text
// (ASCII letter case is ignored) and are handled at once, in the order they are called. What the
// headset answers:
// - A characteristic not in the table: AttError::invalidHandle. A property the characteristic
//   lacks: readNotPermitted, writeNotPermitted, requestNotSupported (notifications).
// - Device Information: the texts as UTF-8 bytes. Battery and charging characteristics: their
//   current bytes (Battery Level one byte in percent; stay on while charging 0 or 1; idle
//   power-off minutes one byte). Writes of the one-byte characteristics (charging settings,
//   output mode, stream options, stream control) need exactly one byte, else
//   invalidAttributeValueLength.
// - Channels config: a write is accepted at the ATT level and then judged by the headset: a
//   payload of the model's length (channels + bias bytes + 2) with an impedance code 0-3, gains
//   of {0, 1, 2, 4, 6, 8, 12, 24} and a rate code 3-6 becomes the active configuration and the
//   stream status becomes 0 (1 while streaming); any other payload, or every payload while
//   setRejectsConfiguration(true), leaves the active configuration and sets the status to 2. A
//   read gives the active payload (at first the model's default configuration).
// - Stream control: 0x01 starts the stream (status 1), or with setStreamStartFails(true) leaves
//   it stopped with status 3; 0x00 stops it (status 0); other bytes are kept and change nothing.
// - Stream status: a read gives the one status byte (0 before any command; setValue may set any
//   bytes, also none, until the next command or configuration write).
// - Time sync: a read gives a 20-byte block whose clock is the host clock of the calling runtime
//   in microseconds, not streaming, with a sequence number counting the reads.
// - Firmware update control and packet: writes are accepted and kept (received(), lastWrite());
//   the headset sends no status notification for them.
// - exchangeMtu(wanted): min(wanted, maxMtu), at least 23.
//
// Notifications: sent only while a link is attached and the central switched that
// characteristic's notifications on (setNotify); the switches are per link and all go off when
// the link detaches, which also stops a running stream. Delivery follows HeadsetLink's contract.
//
// Growth: the stream packets, time-sync replies from a clock of the headset's own and the
// firmware-update exchange are behaviours of this same class, added as further source files
// (HeadsetStream.cpp, ...) that hook into the request handlers above (the stream-control and
// firmware-update writes, the time-sync read) and push their values through notify's delivery.
//
// Thread safety: a reference object (std::shared_ptr); every member may be called from any
// thread. One mutex guards the state, held only for the state's steps: the model never calls a
// link while holding it.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/Bytes.h"
#include "protocol/DeviceHardware.h"
#include "protocol/DeviceModel.h"
#include "sim/AttError.h"
#include "sim/GattProfile.h"
#include "sim/HeadsetLink.h"
#include "sim/HeadsetSettings.h"
#include "sim/OperationLog.h"

namespace moxell::sim {

class HeadsetModel {
 public:
  // The stream-status bytes the headset reports.
  static constexpr std::uint8_t statusIdle = 0;
  static constexpr std::uint8_t statusStreaming = 1;
  static constexpr std::uint8_t statusConfigRejected = 2;
  static constexpr std::uint8_t statusStartFailed = 3;

  static std::shared_ptr<HeadsetModel> create(HeadsetSettings settings);
  // HeadsetSettings::defaults of the revision or model.
  static std::shared_ptr<HeadsetModel> create(DeviceHardware hardware, int index = 1);
  static std::shared_ptr<HeadsetModel> create(DeviceModel model, int index = 1);

  HeadsetModel(const HeadsetModel&) = delete;
  HeadsetModel& operator=(const HeadsetModel&) = delete;

  // Identity, fixed at creation.
  DeviceModel model() const { return model_; }
  DeviceHardware hardware() const { return hardware_; }
  const std::string& identifier() const { return identifier_; }
  const std::string& advertisedName() const { return advertisedName_; }
  std::int64_t rssi() const { return rssi_; }
  std::int64_t maxMtu() const { return maxMtu_; }

  // The GATT table as it stands now (services in profile order; a service whose
  // characteristics were all removed is left out).
  std::vector<GattService> services() const;
  bool has(std::string_view characteristic) const;

  // ATT requests (see the header comment).
  AttResult<Bytes> read(std::string_view characteristic);
  AttResult<void> write(std::string_view characteristic, std::span<const std::uint8_t> value,
                        bool withResponse = true);
  AttResult<void> setNotify(std::string_view characteristic, bool enable);
  std::int64_t exchangeMtu(std::int64_t wanted);

  // Attaches the link that receives notifications, replacing any earlier one (whose switches
  // are reset as on a detach). Held weakly.
  void attach(const std::shared_ptr<HeadsetLink>& link);
  // Detaches `link` if it is the attached one: notifications all off, the stream stopped.
  void detach(const HeadsetLink* link);
  bool linkAttached() const;

  // Test controls.
  // Sets the characteristic's current value and notifies it when switched on. True when a
  // notification was sent.
  bool notify(std::string_view characteristic, Bytes value);
  // Sets the value a read answers, without a notification.
  void setValue(std::string_view characteristic, Bytes value);
  // Battery Level (one byte) and Battery Level Status values, notified when switched on.
  void setBatteryLevel(std::uint8_t percent);
  void setBatteryLevelStatus(Bytes value);
  void setBatteryEnergyStatus(Bytes value);
  void setBatteryHealthStatus(Bytes value);
  // Removes a characteristic from the table, or adds one of the profile (GattProfile).
  void removeCharacteristic(std::string_view characteristic);
  void addCharacteristic(std::string_view characteristic);
  // Every later channels-config write is rejected (status 2) while set.
  void setRejectsConfiguration(bool reject);
  // Every later start command fails (status 3) while set.
  void setStreamStartFails(bool fail);

  // Observations.
  // The active channels-configuration payload.
  Bytes channelsConfig() const;
  bool isStreaming() const;
  // The stream-status value a read answers (one byte, unless setValue set another).
  Bytes streamStatus() const;
  bool isNotifying(std::string_view characteristic) const;
  // The current value of a characteristic (what a read would answer for the stored ones);
  // absent when it is not in the table.
  std::optional<Bytes> value(std::string_view characteristic) const;
  // The last value written to a characteristic (with or without response), if any.
  std::optional<Bytes> lastWrite(std::string_view characteristic) const;
  // Every request the headset handled, in order, including refused ones (their answer is not
  // kept). Requests a link's faults kept from the headset are not in it.
  OperationLog received() const;

 private:
  struct Characteristic {
    std::uint8_t properties = 0;
    Bytes value;
    bool notifying = false;

    bool allows(std::uint8_t property) const { return (properties & property) != 0; }
  };
  struct Outgoing {
    std::weak_ptr<HeadsetLink> link;
    std::string characteristic;
    Bytes value;
  };

  explicit HeadsetModel(const HeadsetSettings& settings);

  // Precondition for the *Locked members: mutex_ is held.
  Characteristic* findLocked(std::string_view characteristic);
  const Characteristic* findLocked(std::string_view characteristic) const;
  AttResult<void> handleWriteLocked(const std::string& uuid, Characteristic& c,
                                    std::span<const std::uint8_t> value);
  bool isValidConfigLocked(std::span<const std::uint8_t> payload) const;
  void resetLinkStateLocked();
  // Queues a notification for the attached link when switched on; true when queued.
  bool queueNotificationLocked(const std::string& uuid, const Characteristic& c);
  // Sends the queued notifications, unlocking around each call; returns with `lock` held.
  void deliver(std::unique_lock<std::mutex>& lock);

  const DeviceModel model_;
  const DeviceHardware hardware_;
  const std::string identifier_;
  const std::string advertisedName_;
  const std::int64_t rssi_;
  const std::int64_t maxMtu_;

  mutable std::mutex mutex_;
  std::map<std::string, Characteristic, std::less<>> table_;
  std::weak_ptr<HeadsetLink> link_;
  const HeadsetLink* linkIdentity_ = nullptr;
  bool rejectsConfiguration_ = false;
  bool startFails_ = false;
  bool streaming_ = false;
  Bytes status_{statusIdle};
  Bytes activeConfig_;
  std::uint8_t timeSyncSeq_ = 0;
  std::map<std::string, Bytes, std::less<>> lastWrites_;
  OperationLog received_;
  std::deque<Outgoing> outbox_;
  bool delivering_ = false;
};

}  // namespace moxell::sim
