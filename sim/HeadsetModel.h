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
//   headset->setClock(4294967296.0 - 30e6, 20);                       // wraps in 30 s, 20 ppm fast
//   headset->addStreamFault(StreamFault::lose(10, 3));                 // packets 10-12 never sent
//   float uv = headset->streamFormat()->microvolts(sampleIndex, channel);   // what was sent
//   headset->setFirmwareUpdateBehaviour({.requestAnswer = OtaControl::requestNak});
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
// - Time sync: a read gives the 20-byte block of the headset's clock (below).
// - Firmware update control and packet: writes are kept (received(), lastWrite()) and play the
//   update exchange (below).
// - exchangeMtu(wanted): min(wanted, maxMtu), at least 23.
//
// Notifications: sent only while a link is attached and the central switched that
// characteristic's notifications on (setNotify); the switches are per link and all go off when
// the link detaches, which also stops a running stream. Delivery follows HeadsetLink's contract.
//
// Stream (HeadsetStream.cpp): the start command (0x01) starts the converter with the active
// configuration, the output-mode byte (1: test signal) and the stream-options byte (1: digital
// input) as they stand then (StreamFormat). The headset takes sample s (s = 0, 1, ... from the
// start) on its own clock (setClock) at the configured rate and numbers it
// (setFirstSampleNumber() + s) modulo 2^32; in an impedance mode it sends one frame every
// 25 x active channels samples. A packet of framesPerPacket frames (StreamPacketEncoder) goes
// out as a stream-data notification when its last sample has been taken, plus the link's
// downlink delay with link jitter (packets never overtake each other), on timers of the runtime
// current where the start command arrived (for every simulated link, the runtime the link lives
// on): no thread of its own, no real sleep. The stop command (0x00), a new start and the link's
// detach end the stream. Faults: StreamFault.h.
//
// Firmware update (HeadsetFirmware.cpp; FirmwareUpdateBehaviour.h chooses the answers and
// faults): a packet-characteristic write outside a transfer is kept as the size preamble; the
// request opcode (1) on the control characteristic is answered on the status characteristic
// (2 accept, by default), after an optional echo of the 1; after an accept every packet write is
// an image chunk, acknowledged and kept (firmwareReceived()), unless it is the chunk chosen to
// stall (never acknowledged), to fail (an ATT error) or to end the link; the done opcode (4) is
// answered (5 accept, by default), after an optional echo, and then the headset may restart with
// the new firmware version (a link loss; connectable again at once). A link loss ends a transfer.
//
// Time sync: a read answers the block of the headset's clock (HeadsetClock: start value and
// drift chosen with setClock, reported modulo 2^32) at the instant the read reaches the headset:
// with link jitter (setLinkJitter) the read travels uplinkUs() there and its answer downlinkUs()
// back (AnswerTiming tells the link), so the host's send and receive stamps bracket the
// headset's stamp as on a real link. While streaming the block carries the newest sample's
// number and age with the streaming and sample-valid flags (and the impedance flag in an
// impedance mode); the stream generation counts the stream starts, the sequence number the reads.
//
// Thread safety: a reference object (std::shared_ptr); every member may be called from any
// thread. One mutex guards the state, held only for the state's steps: the model never calls a
// link while holding it.

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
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
#include "sim/FirmwareReceived.h"
#include "sim/FirmwareUpdateBehaviour.h"
#include "sim/GattProfile.h"
#include "sim/HeadsetLink.h"
#include "platform/async/SerialQueue.h"
#include "sim/HeadsetClock.h"
#include "sim/HeadsetSettings.h"
#include "sim/LinkJitter.h"
#include "sim/OperationLog.h"
#include "sim/SeededRandom.h"
#include "sim/StreamFault.h"
#include "sim/StreamFormat.h"
#include "sim/StreamStats.h"

namespace moxell::sim {

class HeadsetModel : public std::enable_shared_from_this<HeadsetModel> {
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

  // How the simulated radio carries one request, filled in for the link that hosts the headset:
  // its answer reaches the host delayNs after the request was issued (0 without link jitter),
  // or never when `answered` is false (the headset's stack never acknowledges it).
  struct AnswerTiming {
    std::uint64_t delayNs = 0;
    bool answered = true;
  };

  // ATT requests (see the header comment). A link that can delay answers passes `timing`;
  // without it the request is handled as if it took no time.
  AttResult<Bytes> read(std::string_view characteristic, AnswerTiming* timing = nullptr);
  AttResult<void> write(std::string_view characteristic, std::span<const std::uint8_t> value,
                        bool withResponse = true, AnswerTiming* timing = nullptr);
  AttResult<void> setNotify(std::string_view characteristic, bool enable,
                            AnswerTiming* timing = nullptr);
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

  // ---- Stream and clock controls (HeadsetStream.cpp); each takes effect at the next stream
  // start unless said otherwise.
  // The headset's clock, at once: startUs at host time 0 (host microseconds on the runtime's
  // clock; unwrapped, so a value just below a multiple of 2^32 wraps the wire value soon) and its
  // rate error in parts per million (20: 20 us fast per second). Default 0 and 0: the host's
  // clock. A running stream keeps the clock it started with.
  void setClock(double startUs, double ppm);
  // The number of the first sample of the next stream (default 0); near 2^32 to see the wrap.
  void setFirstSampleNumber(std::uint32_t sampleNumber);
  // Frames per packet, 1 to 255. Absent (the default): as many as fit one notification of the
  // MTU last exchanged on the link (23 until then), and 1 in an impedance mode.
  void setFramesPerPacket(std::optional<std::int64_t> frames);
  // Seeded delays of the radio link (LinkJitter), for requests and stream packets; absent (the
  // default): none. Takes effect at once.
  struct LinkJitterSettings {
    double fixedUs = 0;
    double jitterUs = 0;
    std::uint64_t seed = 0;
  };
  void setLinkJitter(std::optional<LinkJitterSettings> settings);
  // Contact flag per model channel carried in every packet (default all in contact; missing
  // entries count as in contact). Takes effect at the next packet.
  void setContact(std::vector<bool> contact);
  // Accelerometer and gyroscope counts carried in every packet of a revision that has them
  // (default accel 0, 0, +1 g, gyro 0, 0, 0). Takes effect at the next packet.
  void setMotion(std::array<std::int16_t, 3> accel, std::array<std::int16_t, 3> gyro);
  // Packet faults (StreamFault.h), kept until cleared; take effect at once (a random source is
  // seeded at each stream start). clearStreamFaults clears both kinds.
  void addStreamFault(StreamFault fault);
  void setRandomStreamFaults(RandomStreamFaults faults);
  void clearStreamFaults();
  // Whether packets go out on the runtime's timers (default true). With false they go out only
  // through sendStreamPackets, e.g. from a benchmark's own thread.
  void setStreamTimer(bool on);
  // Builds and sends the running stream's next `count` packets now, whatever the clock says
  // (faults apply). Returns the number built (0 when not streaming).
  std::int64_t sendStreamPackets(std::int64_t count);
  // Keeps a copy of every stream-data notification sent (sentPackets()); off by default, since
  // a long stream at a high rate would keep every packet. Cleared at each stream start.
  void setRecordsSentPackets(bool record);
  // Keeps every request from now on in received(); off by default, since a streaming headset
  // handles requests for as long as it runs (the time-sync pings, a few a second).
  void setRecordsRequests(bool record);

  // ---- Firmware-update controls (HeadsetFirmware.cpp).
  // How the headset answers the exchange from now on (FirmwareUpdateBehaviour.h).
  void setFirmwareUpdateBehaviour(FirmwareUpdateBehaviour behaviour);
  // The headset ends its link now, with `reason`, as a radio failure or a restart does.
  void disconnectLink(std::string reason = "device disconnected");

  // Observations.
  // What the firmware-update exchange delivered (FirmwareUpdateBehaviour.h).
  FirmwareReceived firmwareReceived() const;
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
  // Every request the headset handled while recording (setRecordsRequests), in order, including
  // refused ones (their answer is not kept). Requests a link's faults kept from the headset are
  // not in it.
  OperationLog received() const;
  // The running or last stream's format; absent before the first stream.
  std::optional<StreamFormat> streamFormat() const;
  // The running or last stream's clock: sample s (from its start) is numbered
  // clock.counterOf(s) unless a counter fault changed it, and taken at host time
  // clock.sampleHostUs(s) microseconds. Absent before the first stream.
  std::optional<HeadsetClock> streamClock() const;
  StreamStats streamStats() const;
  // The stream-data notifications sent since the stream started, when recording.
  std::vector<Bytes> sentPackets() const;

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
    // Set: the headset ends the link here instead of notifying.
    std::optional<std::string> dropReason;
    // A stream-data packet (characteristic left empty).
    bool streamData = false;
  };
  struct StreamRun {
    std::uint64_t generation = 0;
    StreamFormat format;
    HeadsetClock clock;
    std::optional<async::SerialQueue> timers;
    std::int64_t nextPacket = 0;
    std::int64_t nextFrame = 0;
    // Sample s is numbered counterBase + s modulo 2^32.
    std::int64_t counterBase = 0;
    // Host time at which the next packet is due, nanoseconds.
    std::uint64_t nextDueNs = 0;
    std::optional<Bytes> held;  // a packet sent after the next one (reorder)
    SeededRandom random{0};
  };

  explicit HeadsetModel(const HeadsetSettings& settings);

  // Precondition for the *Locked members: mutex_ is held.
  Characteristic* findLocked(std::string_view characteristic);
  const Characteristic* findLocked(std::string_view characteristic) const;
  AttResult<void> handleWriteLocked(const std::string& uuid, Characteristic& c,
                                    std::span<const std::uint8_t> value, AnswerTiming* timing);
  // HeadsetFirmware.cpp.
  AttResult<void> handleFirmwareWriteLocked(const std::string& uuid, std::span<const std::uint8_t> value,
                                            AnswerTiming* timing);
  void notifyStatusLocked(std::uint8_t code);
  void dropLinkLocked(const std::string& reason);
  // Runs `action` with mutex_ held after delayNs of the current runtime's time (at once for 0);
  // its argument says whether the link attached now is still the one attached when scheduled.
  void laterLocked(std::uint64_t delayNs, std::function<void(HeadsetModel&, bool sameLink)> action);
  bool isValidConfigLocked(std::span<const std::uint8_t> payload) const;
  void resetLinkStateLocked();
  // HeadsetStream.cpp.
  void startStreamLocked();
  void stopStreamLocked();
  std::int64_t sampleOfFrame(std::int64_t frame) const;
  std::uint64_t packetDueNsLocked(std::int64_t packet);
  void scheduleStreamLocked();
  void streamTick(std::uint64_t generation);
  void emitPacketLocked();
  void sendPacketLocked(Bytes packet);
  Bytes timeSyncReplyLocked(double hostUs);
  void drawTimingLocked(AnswerTiming* timing, double* uplinkUs);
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
  std::uint8_t streamGen_ = 0;
  std::int64_t mtu_ = 23;
  double clockStartUs_ = 0;
  double clockSkew_ = 0;
  std::uint32_t firstSampleNumber_ = 0;
  std::optional<std::int64_t> framesPerPacket_;
  std::unique_ptr<SeededRandom> jitterRandom_;
  std::optional<LinkJitter> jitter_;
  std::vector<bool> contact_;
  std::array<std::int16_t, 3> accel_{};
  std::array<std::int16_t, 3> gyro_{};
  std::vector<StreamFault> streamFaults_;
  RandomStreamFaults randomFaults_;
  bool streamTimer_ = true;
  bool recordsPackets_ = false;
  bool recordsRequests_ = false;
  std::uint64_t nextGeneration_ = 1;
  std::optional<StreamRun> stream_;
  std::optional<StreamFormat> lastFormat_;
  std::optional<HeadsetClock> lastClock_;
  StreamStats streamStats_;
  std::vector<Bytes> sentPackets_;
  FirmwareUpdateBehaviour firmwareBehaviour_;
  FirmwareReceived firmwareReceived_;
  bool firmwareTransferring_ = false;
  std::int64_t nextChunk_ = 0;
  std::map<std::string, Bytes, std::less<>> lastWrites_;
  OperationLog received_;
  std::deque<Outgoing> outbox_;
  bool delivering_ = false;
};

}  // namespace moxell::sim
