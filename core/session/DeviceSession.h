#pragma once

// DeviceSession: one connected headset.
//
// The client creates a session right after the transport has connected and brings it up with
// initialize(); hosts receive sessions from MoxellClient::connect(). A session owns the headset's
// GattConnection, the configuration last accepted by the headset, the detected hardware revision,
// the decode state and time synchronisation of its stream, the handles of its tasks, and the
// observable values through which the host follows the headset.
//
// Members are spread over files named for what they do: DeviceSession.cpp (the object and its
// read-only surface), SessionBringUp.cpp (initialize, disconnect), SessionConfig.cpp
// (configure and the stream-status checks), SessionWatchers.cpp, SessionBattery.cpp. The byte
// readers are the pure functions of SessionParsers.h.
//
// Threads: every member may be called from any thread or task, also while the session's own
// tasks run. The asynchronous members keep the session alive while they run (they take a strong
// reference at their start), so a session must be held by std::shared_ptr (create() gives one).
//
// Lock: one mutex guards exactly config, decodeState (the reference and every access to its
// battery percentage), hardware, watcherTasks, streamTask, grantedMtu, runningStream and the
// start claim. It is
// held only to copy or assign those fields (and to spawn watcher tasks whose handles are
// recorded at once; spawning never runs the task inline). It is never held across a suspension,
// while calling the connection or the store, or while writing an observable value.
//
// State (state()): connecting at creation; discovering while initialize() runs; ready after a
// successful bring-up; an error state carrying the failure of a bring-up; disconnected after
// disconnect() or a link loss. Every change is a write to the observable value, published to its
// subscribers. Whenever the session itself moves state to disconnected, by any path, its
// watchers are stopped with it.
//
// Lifetime: watcher tasks hold the session weakly. Destroying the session cancels its watchers
// (a watcher waits on notification streams of the connection it holds, so without that it would
// keep the connection alive for ever) and does nothing else: it does not disconnect the headset.
// Hosts disconnect a session before dropping it.
//
// Errors: operations that return a Result give the connection's error (a moxell::Error holding a
// MoxellError) or one of the refusal records (ConfigModelMismatch, UnsupportedSampleRate,
// NoActiveChannel, ChargingSettingsNotSupported); readBatteryGauge and readChargingSettings
// throw the connection's error unchanged.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/session/EegChunk.h"
#include "core/session/RawPacketCapture.h"
#include "core/session/ReceivedPacket.h"
#include "core/session/StreamClock.h"
#include "core/support/BatteryGauge.h"
#include "core/support/ChargingSettings.h"
#include "core/support/ConfigStore.h"
#include "core/support/CurrentValue.h"
#include "core/support/DeviceId.h"
#include "core/support/DeviceInfo.h"
#include "core/support/DeviceState.h"
#include "core/support/Error.h"
#include "core/support/GattConnection.h"
#include "core/support/LinkInfo.h"
#include "core/support/OtaProgress.h"
#include "core/timesync/TimeSync.h"
#include "core/timesync/TimeSyncInfo.h"
#include "platform/async/AsyncStream.h"
#include "platform/async/AsyncThrowingStream.h"
#include "platform/async/Task.h"
#include "platform/async/TaskHandle.h"
#include "protocol/Bytes.h"
#include "protocol/DecodeState.h"
#include "protocol/DeviceConfig.h"
#include "protocol/DeviceHardware.h"
#include "protocol/DeviceModel.h"
#include "protocol/OutputMode.h"

namespace moxell {

class DeviceSession : public std::enable_shared_from_this<DeviceSession> {
 public:
  // The host clock: monotonic nanoseconds, callable from any thread.
  using HostClock = std::function<std::uint64_t()>;

  // The clock the client gives every session: the current runtime's clock (async::nowNs()), so
  // that a session on the simulated runtime reads simulated time.
  static HostClock defaultHostClock();

  // A new session in the connecting state, with every field at its initial value: configuration
  // model.defaultConfig(), hardware DeviceHardware::legacyDefault(model), battery -1, the other
  // observable values empty or zero, grantedMtu 23. Starts nothing: no task, no radio call.
  // The client calls it; hosts get sessions from MoxellClient::connect().
  static std::shared_ptr<DeviceSession> create(DeviceId id, std::string name, DeviceModel model,
                                               std::shared_ptr<GattConnection> connection,
                                               std::shared_ptr<ConfigStore> store,
                                               HostClock hostClockNs);

  ~DeviceSession();
  DeviceSession(const DeviceSession&) = delete;
  DeviceSession& operator=(const DeviceSession&) = delete;

  // ---- Fixed values and observable values (each the same object for the session's life).

  const DeviceId& id() const { return id_; }
  // The advertised name.
  const std::string& name() const { return name_; }
  DeviceModel model() const { return model_; }

  const std::shared_ptr<CurrentValue<DeviceState>>& state() const { return state_; }
  // Battery level in percent as the headset reports it (0 to 255), -1 before the first read and
  // for an empty value.
  const std::shared_ptr<CurrentValue<float>>& battery() const { return battery_; }
  // Electrode contact, one flag per active channel of the running stream.
  const std::shared_ptr<CurrentValue<std::vector<bool>>>& contact() const { return contact_; }
  const std::shared_ptr<CurrentValue<std::int64_t>>& missedSamples() const {
    return missedSamples_;
  }
  // Absent until bring-up has read the Device Information; present (possibly with all texts
  // absent) from then on.
  const std::shared_ptr<CurrentValue<std::optional<DeviceInfo>>>& info() const { return info_; }
  // The Battery Level Status flags; absent until the headset reports them.
  const std::shared_ptr<CurrentValue<std::optional<bool>>>& charging() const { return charging_; }
  const std::shared_ptr<CurrentValue<std::optional<bool>>>& chargerConnected() const {
    return chargerConnected_;
  }
  const std::shared_ptr<CurrentValue<std::optional<bool>>>& batteryLow() const {
    return batteryLow_;
  }
  const std::shared_ptr<CurrentValue<std::int64_t>>& undecodablePackets() const {
    return undecodablePackets_;
  }
  const std::shared_ptr<CurrentValue<std::int64_t>>& sampleCounterJumps() const {
    return sampleCounterJumps_;
  }
  const std::shared_ptr<CurrentValue<std::int64_t>>& stalePackets() const {
    return stalePackets_;
  }
  // The connection's own link value, not a copy.
  std::shared_ptr<CurrentValue<LinkInfo>> link() const { return connection_->link(); }

  // The hardware revision bring-up detected (the model's legacy default before that).
  DeviceHardware hardware() const;
  // The configuration last accepted by the headset (the model's default before that).
  DeviceConfig currentConfig() const;

  // Feature queries: asked of the connection at every call.
  bool supportsTestSignal() const;
  bool supportsDigitalInput() const;
  bool supportsChargingSettings() const;

  // ---- Bring-up and disconnect.

  // Takes the freshly connected session to ready: link preparation, Device Information and
  // hardware revision, battery values and their notifications, stream-data notifications, the
  // stored configuration if it still fits the hardware (else the model's default) written and
  // saved, the watchers. On failure state holds the error, which is also returned; nothing is
  // undone. A link found down at the end fails with disconnected("the link dropped as the
  // connection was completed"). No time limit of its own; does not react to cancellation.
  // A second call repeats every step and replaces the watchers of the first, except while a
  // stream or a firmware update runs or is starting (state streaming or updating, or a start
  // between its ready test and its change of state): then it fails at once with
  // MoxellError::notConnected(), as stream() does, and changes nothing (state included), since
  // bring-up would make ready a session whose stream still runs.
  async::Task<Result<void>> initialize();

  // Switches stream-data notifications off and disconnects (every error ignored), then writes
  // disconnected to state and stops the watchers. Never fails. A stream that runs meanwhile ends
  // with disconnected("the session was disconnected while streaming").
  async::Task<void> disconnect();

  // ---- Configuration.

  // Validates `config` against the session (its model, the hardware's sample rates, at least one
  // active channel, in this order) and writes it. Nothing is sent when a test fails. Works in
  // any state. On success the configuration is the session's and is saved to the store.
  async::Task<Result<void>> configure(DeviceConfig config);

  // ---- Battery and charging.

  // The battery gauge; absent when the headset has no Battery Energy Status or its value is
  // shorter than 5 bytes. Throws the connection's error of the first read that fails.
  async::Task<std::optional<BatteryGauge>> readBatteryGauge();
  // The charging settings; absent when unsupported or a value is empty. Throws the connection's
  // error of a failing read.
  async::Task<std::optional<ChargingSettings>> readChargingSettings();
  // Writes the idle power-off minutes, then the stay-on flag. ChargingSettingsNotSupported when
  // the headset lacks either characteristic; else the first failing write's error.
  async::Task<Result<void>> writeChargingSettings(ChargingSettings settings);

  // ---- Sample stream (SessionStream.cpp, SessionPacketLoop.cpp, SessionStreamEnd.cpp).

  // Starts the session's stream task and returns at once the stream of chunks it yields, one per
  // stream packet that gave sample rows (EegChunk.h), buffered without limit. Never fails itself:
  // every failure is the end of the returned stream with the error:
  //   MoxellError::notConnected()        the session is not ready, or another start (a stream or
  //                                      a firmware update) is between its ready test and its
  //                                      change of state
  //   NoActiveChannel                    the configuration has no active channel
  //   MoxellError::digitalInputNotSupported() / testSignalNotSupported()
  //   TestSignalRequiresImpedanceOff     a test signal in an impedance mode
  //   the connection's error             a failed configuration, output-mode or start write
  //   MoxellError::configRejected() / streamStartFailed()   the stream status refused
  //   MoxellError::disconnected(reason)  the link dropped as the stream started ("the link
  //                                      dropped as the stream started"), or while it ran ("the
  //                                      link dropped while streaming"), or the session was
  //                                      disconnected while it ran ("the session was
  //                                      disconnected while streaming")
  // The stream ends without error when the connection ends its notifications. A consumer that
  // stops listening (drops the stream or cancels its task) cancels the stream task, which then
  // stops the headset and returns the session to ready; a call made meanwhile waits for that.
  // A stream ended by a loss (either disconnected error while it ran) delivers the chunks of
  // every packet received before the loss, tries the stop command and leaves the session
  // disconnected.
  // The configuration is the session's at the start and stays fixed for the stream's life.
  // Any thread.
  async::AsyncThrowingStream<EegChunk> stream(OutputMode outputMode, bool digitalInput);

  // The process-wide capture callback that receives one line per received stream packet of
  // every session (RawPacketCapture.h holds the line and the threading contract); null when none
  // is installed. Any thread.
  static RawPacketCapture rawPacketCapture();
  static void setRawPacketCapture(RawPacketCapture capture);

 private:
  // The sample counter at the end of a stream packet (unsigned 32-bit little-endian at 5 bytes
  // before the end of the payload, the digital-input tail left out when `digitalInput` is set),
  // or -1 when the packet is too short to hold one. Never reads outside the packet.
  static std::int64_t readWireSampleCounter(std::span<const std::uint8_t> packet,
                                            bool digitalInput);
  // Writes `value` to `characteristic` and reports whether it succeeded; every error, a
  // cancellation included, is dropped. Never fails.
  static async::Task<bool> writeIgnoringErrors(std::shared_ptr<GattConnection> connection,
                                               std::string characteristic, Bytes value);

  // What one stream task owns (core/session/StreamRun.h).
  struct StreamRun;
  void startStreamTask(async::ThrowingStreamFeeder<EegChunk> output, OutputMode outputMode,
                       bool digitalInput);
  static async::Task<void> runStream(std::shared_ptr<StreamRun> run);
  // The start sequence up to the change to streaming; true when the packet loop may begin (the
  // output is finished otherwise).
  async::Task<bool> startStream(StreamRun& run);
  async::Task<void> packetLoop(StreamRun& run);
  void processPacket(StreamRun& run, const ReceivedPacket& packet);
  async::Task<void> endStream(StreamRun& run);
  // Writes each (characteristic, byte) in order, each in a stop-command task of its own that is
  // awaited; failures are ignored.
  async::Task<void> sendStopCommands(
      std::vector<std::pair<std::string_view, std::uint8_t>> commands);
  // Spawns the task that follows the link and the state while the stream runs: on a link loss or
  // a move to disconnected it cancels `pump` (which ends the packet loop) and gives the error the
  // stream ends with: the session's disconnect when hostDisconnects_ has moved from
  // `disconnectsAtStart`, else the link's loss.
  async::TaskHandle<std::optional<MoxellError>> startLinkFollower(async::TaskHandle<void> pump,
                                                                  std::uint64_t disconnectsAtStart);

 public:
  // ---- Time mapping (SessionTimeMapping.cpp).
  //
  // Sample indexes are the headset's 32-bit counter values; host times are the host clock's
  // nanoseconds (hostClockNs()), `now` when absent. Every member is synchronous, callable from
  // any thread at any time, never fails, and takes at most one mutex at a time. Between streams
  // the three index members give absent.

  // The instant of sample k lies at sample position k + 0.5.
  static constexpr double sampleInstantOffset = 0.5;

  // The index of the first sample taken after `hostNs`: from the time synchronisation (modulo
  // 2^32) outside impedance modes; otherwise, or when it cannot answer, extrapolated from the
  // stream clock's mark (not reduced, never negative).
  std::optional<std::int64_t> sampleIndexAt(std::optional<std::uint64_t> hostNs) const;
  // The index of the sample whose instant is nearest to `hostNs` (the later one at equal
  // distance), modulo 2^32; absent in an impedance mode or when the time synchronisation cannot
  // answer.
  std::optional<std::int64_t> sampleNearest(std::optional<std::uint64_t> hostNs) const;
  // The host time of the instant of sample `index` (its low 32 bits, placed in the counter period
  // nearest the sample line), a whole number of microseconds; absent in an impedance mode or
  // when the time synchronisation cannot answer.
  std::optional<std::uint64_t> sampleHostTimeNs(std::int64_t index) const;
  // The quality of the time synchronisation now; valid() only while a stream outside impedance
  // modes runs and the mapping answers.
  TimeSyncInfo timeSyncInfo() const;

  // ---- Firmware update (SessionFirmwareUpdate.cpp, FirmwareImageTransfer.h).

  // Whether the headset has the firmware-update control, status and packet characteristics
  // (asked of the connection at every call, in this order, stopping at the first missing one).
  bool supportsFirmwareUpdate() const;

  // Sends `image` to the headset over the firmware-update service and reports progress:
  // requesting; transferring(0, N); one transferring per accepted chunk, up to N; finalizing;
  // done; then the stream ends without error. A failed update ends the stream with its error
  // after the events produced so far. The stream buffers without limit.
  //
  // Refused at once, without an event, with nothing sent and state unchanged:
  //   EmptyFirmwareImage                   the image is empty
  //   MoxellError::otaNotSupported()       a firmware-update characteristic is missing
  //   MoxellError::notConnected()          state is not ready, or a stream start is under way
  // Otherwise state is updating from the call until the update has ended, then ready when the
  // link is up or disconnected when it is down (a state someone else wrote meanwhile stays).
  // The stream ends after that change; `done` is seen while state is still updating.
  //
  // Errors that end a started update:
  //   status notifications on, the size preamble or the request write fail: that error
  //   no status within 10 s of the request   timeout("firmware update request ack")
  //   link lost while waiting for it          disconnected("link dropped during update request")
  //   request refused (status 3)              otaRejected()
  //   another status n                        otaFailed("unexpected status <n> for update request")
  //   a chunk fails                           as FirmwareImageTransfer.h says (20 s watchdog)
  //   image refused (status 6)                otaFailed("device rejected the transferred image")
  //   another status n after done             otaFailed("unexpected status <n> for update completion")
  //   no status within 10 s of done           the done write's error if it failed, else
  //                                           timeout("firmware update done ack")
  // After the done opcode a link loss is success: the headset restarts with the new image.
  // The 10 s is otaAckTimeoutNs() (LockedBox.h) on the current runtime's clock; it starts when
  // the write before the wait has completed, and the headset's echoes of the kit's own opcodes
  // do not extend it.
  //
  // Dropping the stream or cancelling its consumer does not stop the exchange: it runs to its
  // end, skipping only the pauses between chunks, and then restores state as above.
  // Any thread; does not suspend. The update runs on the current runtime and keeps the session
  // alive until it ends.
  async::AsyncThrowingStream<OtaProgress> updateFirmware(Bytes image);

  // The image chunk size for a granted MTU: MTU - 3, at least 1. An MTU above 517, the largest
  // ATT MTU, counts as 517 (chunk 514), so any value gives a size that fits the 16-bit preamble.
  static std::int64_t firmwareChunkSize(std::int64_t grantedMtu);

  // ---- Diagnostics (read-only).

  // The MTU the link granted at bring-up (23 before).
  std::int64_t grantedMtu() const;
  // The headset's connection, for feature tests (has()); the session's operations are the way
  // to talk to the headset.
  const std::shared_ptr<GattConnection>& connection() const { return connection_; }

 private:
  friend class DeviceSessionInternals;

  // ---- Kit-internal members: the session's own files use them directly, the kit's helpers and
  // its tests through DeviceSessionInternals (DeviceSessionInternals.h); not for hosts.

  // Writes the payload of `config`, checks the headset accepted it, makes it the session's
  // configuration and saves it. Throws the write's error or MoxellError::configRejected().
  async::Task<void> writeConfig(DeviceConfig config);
  // Stream-status checks: throw configRejected() for a status byte of 2 after a configuration
  // write, streamStartFailed() for 3 after a start command. A missing characteristic, a failing
  // read or an empty value passes.
  async::Task<void> checkConfigAccepted();
  async::Task<void> checkStreamStarted();

  // Starts the link, battery-level and (where the headset has it) battery-level-status watchers.
  // They are spawned and recorded in one hold of the mutex, so none can act before its handle
  // is recorded; watchers of an earlier call are cancelled.
  void startWatchers();
  // Empties the watcher list and requests cancellation of each (outside the mutex, in order).
  // Does not wait for them.
  void stopWatchers();
  // Number of recorded watcher handles (diagnostics).
  std::size_t watcherCount() const;

  // Writes the three flags of one Battery Level Status value (charging, chargerConnected,
  // batteryLow, in this order); fewer than 3 bytes change nothing.
  void applyBatteryLevelStatus(std::span<const std::uint8_t> bytes);

  // Moves state to disconnected and stops the watchers.
  void markDisconnected();
  // compareAndSet on state; when it swaps to disconnected, the watchers are stopped too. Every
  // move of the session's own code to disconnected goes through this or markDisconnected().
  bool swapState(const DeviceState& expect, DeviceState update);

  // The start claim: a stream start and a firmware-update start each test that the session is
  // ready and, some steps later, swap state out of ready; at most one of them may be between
  // those two points at a time. claimIfReady() takes the claim when state is ready and nobody
  // holds it, the test and the claim in one hold of the mutex (state's own mutex is taken inside
  // it, never the other way round); false otherwise, and the caller refuses as it would for a
  // state other than ready. The holder calls releaseStartClaim() once its compare-and-set of
  // state has run, and on every exit before it.
  bool claimIfReady();
  // The claim for initialize()'s write of discovering: taken when nobody holds the claim and
  // state is neither streaming nor updating (false otherwise), so that no start passes its ready
  // test between bring-up's test and its write; released like the other.
  bool claimForBringUp();
  void releaseStartClaim();

  const HostClock& hostClockNs() const { return hostClockNs_; }
  const std::shared_ptr<TimeSync>& timeSync() const { return timeSync_; }

 private:
  struct PassKey {};

 public:
  // Use create().
  DeviceSession(PassKey, DeviceId id, std::string name, DeviceModel model,
                std::shared_ptr<GattConnection> connection, std::shared_ptr<ConfigStore> store,
                HostClock hostClockNs);

 private:
  // Bring-up steps 2 to 12; throws the error that ends bring-up.
  async::Task<void> bringUp();
  async::Task<void> readDeviceInfo();
  async::Task<void> checkStatus(std::uint8_t refused, MoxellError error);
  DeviceConfig chooseConfig();

  static async::Task<void> linkWatcher(std::weak_ptr<DeviceSession> session,
                                       std::shared_ptr<GattConnection> connection,
                                       async::AsyncStream<bool> link);
  static async::Task<void> batteryLevelWatcher(std::weak_ptr<DeviceSession> session,
                                               std::shared_ptr<GattConnection> connection,
                                               async::AsyncStream<Bytes> values);
  static async::Task<void> batteryLevelStatusWatcher(std::weak_ptr<DeviceSession> session,
                                                     std::shared_ptr<GattConnection> connection,
                                                     async::AsyncStream<Bytes> values);

  const DeviceId id_;
  const std::string name_;
  const DeviceModel model_;
  const std::shared_ptr<GattConnection> connection_;
  const std::shared_ptr<ConfigStore> store_;

  mutable std::mutex mutex_;
  DeviceConfig config_;                        // guarded
  DeviceHardware hardware_;                    // guarded
  std::vector<async::TaskHandle<void>> watcherTasks_;  // guarded
  // guarded; the latest stream task, also after it has ended (empty before the first stream):
  // the next stream(...) call waits for it when it was cancelled
  async::TaskHandle<void> streamTask_;
  std::int64_t grantedMtu_ = 23;               // guarded
  std::shared_ptr<StreamClock> runningStream_; // guarded; null while no stream runs
  bool startClaimed_ = false;                  // guarded
  // disconnect() calls begun so far: a stream whose link goes after one began (since its
  // stream(...) call) ends as disconnected by the host, not as a link loss.
  std::atomic<std::uint64_t> hostDisconnects_{0};

  // The decoder's state: the running stream decodes under this mutex, and bring-up and the
  // battery watcher write its battery percentage under it. A mutex of its own, so that other
  // calls on the session (its state, the time mapping a consumer asks for every chunk) never
  // wait for a packet's decoding.
  mutable std::mutex decodeMutex_;
  std::shared_ptr<DecodeState> decodeState_;   // guarded by decodeMutex_, and its contents

  const HostClock hostClockNs_;
  const std::shared_ptr<TimeSync> timeSync_;

  const std::shared_ptr<CurrentValue<DeviceState>> state_;
  const std::shared_ptr<CurrentValue<float>> battery_;
  const std::shared_ptr<CurrentValue<std::vector<bool>>> contact_;
  const std::shared_ptr<CurrentValue<std::int64_t>> missedSamples_;
  const std::shared_ptr<CurrentValue<std::optional<DeviceInfo>>> info_;
  const std::shared_ptr<CurrentValue<std::optional<bool>>> charging_;
  const std::shared_ptr<CurrentValue<std::optional<bool>>> chargerConnected_;
  const std::shared_ptr<CurrentValue<std::optional<bool>>> batteryLow_;
  const std::shared_ptr<CurrentValue<std::int64_t>> undecodablePackets_;
  const std::shared_ptr<CurrentValue<std::int64_t>> sampleCounterJumps_;
  const std::shared_ptr<CurrentValue<std::int64_t>> stalePackets_;
};

}  // namespace moxell
