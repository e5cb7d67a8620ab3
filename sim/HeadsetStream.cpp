// HeadsetModel's stream, clock and time-sync behaviour (the header's "Stream" and "Time sync"
// paragraphs). Every member here runs with mutex_ held unless its name says otherwise.

#include <algorithm>
#include <cmath>
#include <utility>

#include "platform/Precondition.h"
#include "platform/async/Runtime.h"
#include "protocol/GattUuids.h"
#include "sim/HeadsetModel.h"
#include "sim/StreamPacketEncoder.h"

namespace moxell::sim {
namespace {

// Rounds up, so a time made from it is not earlier than the one asked for: 1.0001 us gives 1001
// ns. Zero and negative times give 0, which keeps the unsigned cast in range.
std::uint64_t nsOfUs(double us) { return us <= 0 ? 0 : static_cast<std::uint64_t>(std::ceil(us * 1000.0)); }

}  // namespace

// Without jitter nothing is drawn and both outputs keep their values, so the caller must
// initialise them. The uplink is drawn before the downlink; swapping the two would change the
// delays a seed gives.
void HeadsetModel::drawTimingLocked(AnswerTiming* timing, double* uplinkUs) {
  if (timing == nullptr || !jitter_) return;
  const double up = jitter_->uplinkUs();
  const double down = jitter_->downlinkUs();
  timing->delayNs = nsOfUs(up + down);
  if (uplinkUs != nullptr) *uplinkUs = up;
}

Bytes HeadsetModel::timeSyncReplyLocked(double hostUs) {
  // Idle and streaming replies share this sequence number, which wraps from 255 to 0.
  const std::uint8_t seq = timeSyncSeq_++;
  if (!stream_) {
    // Built from the same start and skew as a stream's clock, so device time runs on unbroken
    // across starts and stops.
    const HeadsetClock idle(clockStartUs_, clockSkew_, 250, 0, 0);
    return idle.replyAt(hostUs, seq, streamGen_, false);
  }
  const HeadsetClock& clock = stream_->clock;
  Bytes block = clock.replyAt(hostUs, seq, streamGen_, true);
  // Streaming from the start command on, also before the first sample has been taken.
  block[1] |= 1;
  if (stream_->format.impedance()) block[1] |= 2;
  const std::int64_t s = clock.lastSampleAt(std::floor(clock.deviceUsAt(hostUs)));
  // A negative s means sample 0 is still to come; bytes 4 to 7 then stay as replyAt filled them.
  if (s >= 0) {
    // The newest sample's number as the packets carry it, counter faults included.
    const auto number = static_cast<std::uint32_t>(stream_->counterBase + s);
    // Little-endian: number 0x00012345 is stored as 45 23 01 00.
    for (std::size_t i = 0; i < 4; ++i) block[4 + i] = static_cast<std::uint8_t>(number >> (8 * i));
  }
  return block;
}

void HeadsetModel::startStreamLocked() {
  // A missing characteristic, or a value that is not exactly one byte long, reads as 0 and so
  // leaves its option off.
  auto byteOf = [&](std::string_view uuid) -> int {
    const Characteristic* c = findLocked(uuid);
    return (c == nullptr || c->value.size() != 1) ? 0 : c->value[0];
  };
  std::optional<StreamFormat> format =
      StreamFormat::fromConfig(hardware_, activeConfig_, byteOf(GattUuids::outputModeCharacteristic) == 1,
                               byteOf(GattUuids::streamOptionsCharacteristic) == 1);
  // A configuration set with setValue that the headset cannot read streams nothing.
  if (!format || format->activeCount() == 0) return;
  // A forced count wins even in impedance mode. The MTU is read here once, so a later change does
  // not resize the packets of this run.
  format->framesPerPacket = framesPerPacket_ ? *framesPerPacket_
                            : format->impedance() ? 1
                                                  : format->framesFitting(mtu_);
  const double rate = static_cast<double>(format->deviceSrate);
  const double hostUs = static_cast<double>(async::nowNs()) / 1000.0;
  // Host time mapped to the headset's clock: with start 0 and a skew of 50 ppm, host time
  // 2,000,000 us is device time 2,000,100 us. At 250 samples per second, sample 0 then follows
  // 4000 us later.
  const double startDeviceUs = clockStartUs_ + (1 + clockSkew_) * hostUs;
  // Sample 0 is taken one sample period after the start command.
  HeadsetClock clock(clockStartUs_, clockSkew_, rate, startDeviceUs + 1e6 / rate, firstSampleNumber_);
  // The new generation number makes timers of an earlier run do nothing. The fault source is
  // seeded afresh, so each run with the same seed starts from the same draws.
  stream_.emplace(StreamRun{nextGeneration_++, *format, clock, std::nullopt, 0, 0, firstSampleNumber_, 0,
                            std::nullopt, SeededRandom(randomFaults_.seed)});
  ++streamGen_;
  // These copies outlive the run, so streamFormat() and streamClock() still answer after a stop.
  lastFormat_ = *format;
  lastClock_ = clock;
  streamStats_ = {};
  sentPackets_.clear();
  // Must follow the emplace, since the due time is computed from the run's own format and clock.
  stream_->nextDueNs = packetDueNsLocked(0);
  // With the timer off, packets leave only through sendStreamPackets().
  if (streamTimer_) {
    stream_->timers.emplace(async::Runtime::current());
    scheduleStreamLocked();
  }
}

// Destroys the run with its timers; a packet still held back for reordering is dropped with it.
void HeadsetModel::stopStreamLocked() { stream_.reset(); }

// The last sample that a frame covers, counted from 0 at stream start. With a step of 2, frame 0
// ends at sample 1 and frame 3 at sample 7. Needs a running stream.
std::int64_t HeadsetModel::sampleOfFrame(std::int64_t frame) const {
  const std::int64_t step = stream_->format.counterStepPerFrame();
  return (frame + 1) * step - 1;
}

// A packet can leave once its last frame is complete: with 5 frames per packet, packet 2 waits for
// frame 14. Each call draws a new jitter value, so call it once per packet.
std::uint64_t HeadsetModel::packetDueNsLocked(std::int64_t packet) {
  const std::int64_t k = stream_->format.framesPerPacket;
  const double takenUs = stream_->clock.sampleHostUs(sampleOfFrame(packet * k + k - 1));
  const double downUs = jitter_ ? jitter_->downlinkUs() : 0;
  // Notifications keep their order on the link: a packet never arrives before the one before it.
  return std::max(stream_->nextDueNs, nsOfUs(takenUs + downUs));
}

void HeadsetModel::scheduleStreamLocked() {
  const std::uint64_t now = async::nowNs();
  const std::uint64_t delay = stream_->nextDueNs > now ? stream_->nextDueNs - now : 0;
  // The timer holds no ownership, so a pending packet does not keep the headset alive.
  std::weak_ptr<HeadsetModel> weak = weak_from_this();
  const std::uint64_t generation = stream_->generation;
  stream_->timers->asyncAfter(delay, [weak, generation] {
    if (std::shared_ptr<HeadsetModel> self = weak.lock()) self->streamTick(generation);
  });
}

void HeadsetModel::streamTick(std::uint64_t generation) {
  std::unique_lock lock(mutex_);
  if (!stream_ || stream_->generation != generation) return;
  // Every packet due by now goes out, so a late timer on a busy thread pool catches up.
  const std::uint64_t now = async::nowNs();
  // The conditions are checked again on each pass because a dropLink fault inside
  // emitPacketLocked() ends the stream.
  while (stream_ && stream_->generation == generation && stream_->nextDueNs <= now) {
    emitPacketLocked();
    if (stream_) stream_->nextDueNs = packetDueNsLocked(stream_->nextPacket);
  }
  if (stream_ && stream_->generation == generation) scheduleStreamLocked();
  // Runs even when the stream has just ended, so the last packets and the link drop still go out.
  deliver(lock);
}

// Builds the next packet and decides its fate. Packet and frame numbers advance first, so a lost
// packet still uses up its sample numbers and the host sees a gap. Needs a running stream.
void HeadsetModel::emitPacketLocked() {
  StreamRun& run = *stream_;
  const std::int64_t p = run.nextPacket++;
  const std::int64_t k = run.format.framesPerPacket;
  const std::int64_t firstFrame = run.nextFrame;
  run.nextFrame += k;

  std::optional<StreamFault> fault;
  // All counter faults for this packet apply, in list order; of the other kinds the first match
  // wins. Faults stay listed, so they strike again in the next run, whose packets count from 0
  // again.
  for (const StreamFault& f : streamFaults_) {
    switch (f.kind) {
      case StreamFault::Kind::counterJump:
        if (f.packet != p) break;
        run.counterBase += f.value;
        ++streamStats_.counterJumps;
        break;
      case StreamFault::Kind::counterRestart:
        if (f.packet != p) break;
        // Makes the packet's first frame carry f.value. With a step of 1, first frame 20 and value
        // 0, the base becomes -20, and later packets count on from there.
        run.counterBase = f.value - sampleOfFrame(firstFrame);
        ++streamStats_.counterRestarts;
        break;
      case StreamFault::Kind::lose:
        // Covers a range: packet 10 with value 3 loses packets 10, 11 and 12.
        if (!fault && p >= f.packet && p < f.packet + f.value) fault = f;
        break;
      default:
        if (!fault && f.packet == p) fault = f;
        break;
    }
  }
  // Four draws per packet whatever happens, so one seed gives one pattern.
  const double draws[4] = {run.random.uniform(), run.random.uniform(), run.random.uniform(),
                           run.random.uniform()};
  // A listed fault shuts out the random ones. These are tried in order, so with loss and garble
  // both at 0.1, garbling hits 0.9 * 0.1 = 9 % of packets.
  if (!fault) {
    using K = StreamFault::Kind;
    if (draws[0] < randomFaults_.loss) fault = StreamFault{K::lose, p, 1, {}};
    else if (draws[1] < randomFaults_.garble) fault = StreamFault{K::garble, p, 0, {}};
    else if (draws[2] < randomFaults_.repeat) fault = StreamFault{K::repeat, p, 0, {}};
    else if (draws[3] < randomFaults_.reorder) fault = StreamFault{K::reorder, p, 0, {}};
  }

  PacketContent content;
  // The cast wraps modulo 2^32: base 4294967290 plus sample 9 gives 3.
  content.lastSampleNumber = static_cast<std::uint32_t>(run.counterBase + sampleOfFrame(firstFrame + k - 1));
  content.frames = k;
  content.accel = accel_;
  content.gyro = gyro_;
  content.contact = &contact_;
  Bytes packet = StreamPacketEncoder::encode(run.format, content);
  ++streamStats_.packetsBuilt;

  // Taken by a swap: g++ 12 at -O3 suspects a move-construction from the optional of reading it
  // uninitialised (a false positive).
  std::optional<Bytes> held;
  // Emptying the slot first lets this packet go out ahead of the held one, which is sent at the
  // end.
  held.swap(run.held);
  using K = StreamFault::Kind;
  // Counter faults were applied above; what is left says what happens to the packet's bytes.
  const K kind = fault ? fault->kind : K::counterJump;
  if (fault && kind == K::dropLink) {
    if (held) sendPacketLocked(std::move(*held));
    outbox_.push_back(Outgoing{link_, {}, {}, fault->reason, false});
    // Destroys what `run` refers to, so nothing may use it afterwards.
    stopStreamLocked();
    return;
  }
  if (fault && kind == K::lose) {
    ++streamStats_.lost;
  } else if (fault && kind == K::garble) {
    const std::int64_t a = run.format.activeCount();
    // Three bytes per active channel, one bit per channel rounded up to bytes, the footer and 5
    // more: 8 active of 8 channels give 24 + 1 + 5 = 30 plus the footer. The garbled length stays
    // below this sum.
    const std::int64_t smallest = 3 * a + (run.format.channelCount() + 7) / 8 + run.format.hardware.imuFooterBytes() + 5;
    packet.resize(static_cast<std::size_t>(run.random.inRange(1, smallest - 1)));
    ++streamStats_.garbled;
    sendPacketLocked(std::move(packet));
  } else if (fault && kind == K::repeat) {
    ++streamStats_.repeated;
    sendPacketLocked(packet);
    sendPacketLocked(std::move(packet));
  } else if (fault && kind == K::reorder && !held) {
    ++streamStats_.reordered;
    // If packet 4 is held, the order sent is 5, 4. A second reorder while one is held is sent
    // normally, so at most one packet waits.
    stream_->held = std::move(packet);
  } else {
    sendPacketLocked(std::move(packet));
  }
  if (held) sendPacketLocked(std::move(*held));
}

void HeadsetModel::sendPacketLocked(Bytes packet) {
  const Characteristic* c = findLocked(GattUuids::streamDataCharacteristic);
  // Without a subscriber or a live link the packet vanishes, counted as built but not as a
  // notification.
  if (c == nullptr || !c->notifying || link_.expired()) return;
  ++streamStats_.notifications;
  if (recordsPackets_) sentPackets_.push_back(packet);
  // The characteristic is left empty and named at delivery, which spares an allocation per packet.
  outbox_.push_back(Outgoing{link_, {}, std::move(packet), std::nullopt, true});
}

// ---- Controls and observations.

void HeadsetModel::setClock(double startUs, double ppm) {
  // Idle time-sync replies follow the new values at once; a running stream keeps its own clock
  // until the next start.
  std::lock_guard lock(mutex_);
  clockStartUs_ = startUs;
  clockSkew_ = ppm * 1e-6;
}

void HeadsetModel::setFirstSampleNumber(std::uint32_t sampleNumber) {
  std::lock_guard lock(mutex_);
  firstSampleNumber_ = sampleNumber;
}

void HeadsetModel::setFramesPerPacket(std::optional<std::int64_t> frames) {
  MOXELL_PRECONDITION(!frames || (*frames >= 1 && *frames <= 255), "frames per packet must be 1 to 255");
  std::lock_guard lock(mutex_);
  framesPerPacket_ = frames;
}

void HeadsetModel::setLinkJitter(std::optional<LinkJitterSettings> settings) {
  std::lock_guard lock(mutex_);
  // jitter_ keeps a reference to *jitterRandom_, so it is cleared first and rebuilt last.
  jitter_.reset();
  jitterRandom_.reset();
  if (!settings) return;
  jitterRandom_ = std::make_unique<SeededRandom>(settings->seed);
  jitter_.emplace(*jitterRandom_, settings->fixedUs, settings->jitterUs);
}

void HeadsetModel::setContact(std::vector<bool> contact) {
  std::lock_guard lock(mutex_);
  contact_ = std::move(contact);
}

void HeadsetModel::setMotion(std::array<std::int16_t, 3> accel, std::array<std::int16_t, 3> gyro) {
  std::lock_guard lock(mutex_);
  accel_ = accel;
  gyro_ = gyro;
}

void HeadsetModel::addStreamFault(StreamFault fault) {
  std::lock_guard lock(mutex_);
  streamFaults_.push_back(std::move(fault));
}

void HeadsetModel::setRandomStreamFaults(RandomStreamFaults faults) {
  std::lock_guard lock(mutex_);
  // New rates apply from the next packet, but the seed is read only when a stream starts.
  randomFaults_ = faults;
}

void HeadsetModel::clearStreamFaults() {
  std::lock_guard lock(mutex_);
  // A counter shift already applied stays in the running stream.
  streamFaults_.clear();
  randomFaults_ = RandomStreamFaults{};
}

void HeadsetModel::setStreamTimer(bool on) {
  std::lock_guard lock(mutex_);
  // Read only at stream start; a running stream keeps its mode.
  streamTimer_ = on;
}

// Ignores due times. Returns fewer than `count` when no stream runs or a dropLink fault ends it;
// lost packets count as built.
std::int64_t HeadsetModel::sendStreamPackets(std::int64_t count) {
  std::unique_lock lock(mutex_);
  std::int64_t built = 0;
  while (built < count && stream_) {
    emitPacketLocked();
    ++built;
  }
  deliver(lock);
  return built;
}

void HeadsetModel::setRecordsSentPackets(bool record) {
  std::lock_guard lock(mutex_);
  recordsPackets_ = record;
}

std::optional<StreamFormat> HeadsetModel::streamFormat() const {
  std::lock_guard lock(mutex_);
  return lastFormat_;
}

std::optional<HeadsetClock> HeadsetModel::streamClock() const {
  std::lock_guard lock(mutex_);
  return lastClock_;
}

StreamStats HeadsetModel::streamStats() const {
  std::lock_guard lock(mutex_);
  return streamStats_;
}

std::vector<Bytes> HeadsetModel::sentPackets() const {
  std::lock_guard lock(mutex_);
  return sentPackets_;
}

}  // namespace moxell::sim
