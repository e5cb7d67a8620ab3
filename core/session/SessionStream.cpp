// DeviceSession: the sample stream's call, its task and the start sequence up to the change to
// streaming. The packet loop is in SessionPacketLoop.cpp, the end and failure paths in
// SessionStreamEnd.cpp.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/session/DeviceSessionInternals.h"
#include "core/session/StreamRun.h"
#include "core/timesync/TimeSyncPings.h"
#include "platform/async/Cancellation.h"
#include "protocol/GattUuids.h"
#include "protocol/PacketCodec.h"

namespace moxell {
namespace {

std::string uuid(std::string_view characteristic) { return std::string(characteristic); }

// The start claim of one stream task: taken with the ready test, released once the change to
// streaming has been tried, or by the destructor on any exit before it.
class StartClaim {
 public:
  explicit StartClaim(DeviceSession& session) : session_(session) {}
  StartClaim(const StartClaim&) = delete;
  StartClaim& operator=(const StartClaim&) = delete;
  ~StartClaim() { release(); }

  bool take() { return held_ = DeviceSessionInternals::claimIfReady(session_); }
  void release() {
    if (held_) DeviceSessionInternals::releaseStartClaim(session_);
    held_ = false;
  }

 private:
  DeviceSession& session_;
  bool held_ = false;
};

}  // namespace

RawPacketCapture DeviceSession::rawPacketCapture() { return ::moxell::rawPacketCapture(); }

void DeviceSession::setRawPacketCapture(RawPacketCapture capture) {
  ::moxell::setRawPacketCapture(std::move(capture));
}

async::AsyncThrowingStream<EegChunk> DeviceSession::stream(OutputMode outputMode,
                                                           bool digitalInput) {
  auto [chunks, output] = async::AsyncThrowingStream<EegChunk>::makeStream();
  startStreamTask(std::move(output), outputMode, digitalInput);
  return std::move(chunks);
}

void DeviceSession::startStreamTask(async::ThrowingStreamFeeder<EegChunk> output,
                                    OutputMode outputMode, bool digitalInput) {
  async::TaskHandle<void> task;
  {
    // Spawning only queues the task, so it cannot run (and look at streamTask_) before the
    // handle is stored.
    std::lock_guard lock(mutex_);
    auto run = std::make_shared<StreamRun>(shared_from_this(), output, outputMode, digitalInput,
                                           streamTask_);
    run->disconnectsAtStart = hostDisconnects_.load();
    task = async::spawn(runStream(std::move(run)));
    streamTask_ = task;
  }
  // The handler holds the task, not a feeding end (which would keep the stream open). It may run
  // at once when the task has already finished the stream: cancelling an ended task is harmless.
  output.onTermination([task](async::StreamTermination) { task.cancel(); });
}

async::Task<void> DeviceSession::runStream(std::shared_ptr<StreamRun> run) {
  DeviceSession& session = *run->session;
  const bool started = co_await session.startStream(*run);
  if (started) co_await session.packetLoop(*run);
}

async::Task<bool> DeviceSession::startStream(StreamRun& run) {
  if (run.previous && run.previous.isCancelled()) {
    try {
      co_await run.previous.value();
    } catch (...) {
      // A stream task never fails; one that its runtime destroyed has ended all the same.
    }
  }
  if (async::isCancelled()) {
    run.output.finish();
    co_return false;
  }

  StartClaim claim(*this);
  if (!claim.take()) {
    run.output.finish(Error(MoxellError::notConnected()));
    co_return false;
  }

  run.hasOutputMode = connection_->has(GattUuids::outputModeCharacteristic);
  {
    std::lock_guard lock(mutex_);
    run.config = config_;
  }
  const DeviceConfig& config = *run.config;
  if (config.activeCount() < 1) {
    run.output.finish(Error(NoActiveChannel()));
    co_return false;
  }
  if (run.digitalInput && !connection_->has(GattUuids::streamOptionsCharacteristic)) {
    run.output.finish(Error(MoxellError::digitalInputNotSupported()));
    co_return false;
  }
  if (run.outputMode == OutputMode::testSignal) {
    if (!run.hasOutputMode) {
      run.output.finish(Error(MoxellError::testSignalNotSupported()));
      co_return false;
    }
    if (config.impedanceMode().active()) {
      run.output.finish(Error(TestSignalRequiresImpedanceOff()));
      co_return false;
    }
  }

  std::vector<std::string> activeLabels;
  for (std::size_t i = 0; i < config.channels().size(); ++i) {
    if (!config.active()[i]) continue;
    activeLabels.push_back(config.channels()[i]);
    run.activeIndexes.push_back(i);
  }
  run.activeLabels = std::make_shared<const std::vector<std::string>>(std::move(activeLabels));
  {
    std::lock_guard lock(mutex_);
    run.hardware = hardware_;
  }
  {
    // The battery level is read and the fresh state installed in one hold: a battery
    // notification in between would otherwise be written to the previous state and lost. The
    // watcher writes battery_ before it takes the mutex to write the state, so either this read
    // sees its level or its write reaches the new state.
    std::lock_guard lock(decodeMutex_);
    run.decodeState = std::make_shared<DecodeState>(0, battery_->value(), true, 0, 0);
    decodeState_ = run.decodeState;
  }

  std::optional<Error> failure;
  try {
    Bytes payload = PacketCodec::encodeConfig(config);
    co_await connection_->write(uuid(GattUuids::channelsConfigCharacteristic), std::move(payload));
    co_await checkConfigAccepted();
    if (run.hasOutputMode) {
      Bytes mode{static_cast<std::uint8_t>(run.outputMode.code())};
      co_await connection_->write(uuid(GattUuids::outputModeCharacteristic), std::move(mode));
    }
  } catch (...) {
    failure = Error::fromCurrentException();
  }
  if (failure) {
    run.output.finish(std::move(*failure));
    co_return false;
  }

  run.pump = startPacketPump(connection_->observe(GattUuids::streamDataCharacteristic),
                             hostClockNs_);

  // The start command. Which stop commands a failure sends depends on how far it got.
  std::vector<std::pair<std::string_view, std::uint8_t>> stops;
  try {
    if (run.digitalInput) {
      Bytes on{0x01};
      co_await connection_->write(uuid(GattUuids::streamOptionsCharacteristic), std::move(on));
      stops.emplace_back(GattUuids::streamOptionsCharacteristic, 0x00);
    }
    Bytes start{0x01};
    stops.emplace_back(GattUuids::streamControlCharacteristic, 0x00);
    co_await connection_->write(uuid(GattUuids::streamControlCharacteristic), std::move(start));
    // From here on only the stream itself is stopped.
    stops = {{GattUuids::streamControlCharacteristic, 0x00}};
    co_await checkStreamStarted();
  } catch (...) {
    failure = Error::fromCurrentException();
  }
  if (!failure) {
    const bool linkUp = connection_->connected()->value();
    if (!linkUp || !swapState(DeviceState::ready(), DeviceState::streaming())) {
      failure = Error(MoxellError::disconnected("the link dropped as the stream started"));
    }
  }
  claim.release();
  if (failure) {
    co_await sendStopCommands(std::move(stops));
    run.output.finish(std::move(*failure));
    run.pump->task.cancel();
    co_return false;
  }

  run.linkFollower = startLinkFollower(run.pump->task, run.disconnectsAtStart);

  run.clock = std::make_shared<StreamClock>(config.deviceSrate(), config.impedanceMode().active(),
                                            PacketMark(0, hostClockNs_()));
  {
    std::lock_guard lock(mutex_);
    runningStream_ = run.clock;
  }

  if (connection_->has(GattUuids::timeSyncCharacteristic)) {
    timeSync_->beginStream(static_cast<double>(config.deviceSrate()));
    TimeSyncPingInputs inputs{
        .timeSync = timeSync_,
        .ping = [connection = connection_] {
          return connection->readTimed(uuid(GattUuids::timeSyncCharacteristic));
        },
        .isActive = [connected = connection_->connected()] { return connected->value(); }};
    run.timeSyncTask = async::spawn(timeSyncTask(std::move(inputs)));
  }
  co_return true;
}

}  // namespace moxell
