// Fuzz target for the stream-packet decoders.
//
// The first bytes of an input choose the configuration (model, revision or none, impedance mode,
// digital input, active channels, gains, rate) and the initial decode state, whose lastSample
// may be any 64-bit value a caller can write; the rest is a sequence of packets, each prefixed by
// a two-byte little-endian length, decoded one after the other through one state. Every packet
// goes through PacketCodec::decode and, on a twin state, through PacketCodec::decodeRaw with the
// same payload. The twin starts from the low 32 bits of that lastSample read as signed, the value
// the rules would hold: the two must agree, and every invariant of the decoder's contract is
// checked. Any violation aborts.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <vector>

#include "fuzz/FuzzCheck.h"
#include "protocol/PacketCodec.h"

namespace {

using namespace moxell;

class Input {
 public:
  explicit Input(std::span<const std::uint8_t> data) : data_(data) {}
  std::uint8_t byte() { return at_ < data_.size() ? data_[at_++] : 0; }
  std::uint32_t u32() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(byte()) << (8 * i);
    return v;
  }
  bool empty() const { return at_ >= data_.size(); }
  std::span<const std::uint8_t> take(std::size_t n) {
    n = std::min(n, data_.size() - at_);
    auto s = data_.subspan(at_, n);
    at_ += n;
    return s;
  }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t at_ = 0;
};

struct Snapshot {
  std::int64_t lastSample;
  bool anchor;
  std::int64_t jumps;
  std::int64_t stale;
  std::int64_t staleRun;
  std::int32_t staleRunFirst;
  std::int32_t staleRunNext;
  bool operator==(const Snapshot&) const = default;
};

Snapshot snapshot(const DecodeState& s) {
  return {s.lastSample(), s.anchorOnNextPacket(), s.counterJumps(), s.stalePackets(),
          s.staleRun(), s.staleRunFirst(), s.staleRunNext()};
}

bool inInt32(std::int64_t v) { return v >= INT32_MIN && v <= INT32_MAX; }

// The low 32 bits of v read as signed: how the rules read a lastSample.
std::int64_t folded(std::int64_t v) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(v)));
}

// Equal states, lastSample compared as the rules read it.
bool sameNumbering(Snapshot a, Snapshot b) {
  a.lastSample = folded(a.lastSample);
  b.lastSample = folded(b.lastSample);
  return a == b;
}

// The initial lastSample, chosen by flag bits 4 and 5: a signed 32-bit value, any 64-bit value,
// or one near either 64-bit extreme.
std::int64_t initialLastSample(Input& in, std::uint8_t flags) {
  const std::uint32_t low = in.u32();
  switch ((flags >> 4) & 3) {
    case 0: return static_cast<std::int32_t>(low);
    case 1: return static_cast<std::int64_t>((static_cast<std::uint64_t>(in.u32()) << 32) | low);
    case 2: return INT64_MIN + low;
    default: return INT64_MAX - low;
  }
}

struct Observed {
  bool result = false;
  std::vector<EegFrame> frames;
  std::vector<std::vector<float>> rows;
  std::vector<bool> rowDummy;
  int contactCalls = 0;
  std::vector<bool> contact;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(std::span<const std::uint8_t>(data, size));
  const DeviceModel model = DeviceModel::allCases()[in.byte() % 5];
  const std::uint8_t revisionByte = in.byte() % 8;
  const std::optional<DeviceHardware> hardware =
      revisionByte < 7 ? std::optional(DeviceHardware::allCases()[revisionByte]) : std::nullopt;
  const DeviceHardware revision = hardware.value_or(DeviceHardware::legacyDefault(model));
  const std::uint8_t flags = in.byte();
  const ImpedanceMode mode = ImpedanceMode::allCases()[flags % 4];
  const bool digitalInput = (flags & 0x04) != 0;
  const bool anchor = (flags & 0x08) != 0;
  const std::uint32_t activeMask = in.u32();
  const std::uint8_t gainSeed = in.byte();
  const std::uint8_t gainStep = in.byte();
  static constexpr std::int64_t kRates[] = {250, 500, 1000, 2000};
  static constexpr std::int64_t kGains[] = {1, 2, 4, 6, 8, 12, 24};
  const std::int64_t srate = kRates[in.byte() % 4];
  const std::int64_t initialLast = initialLastSample(in, flags);
  const float battery = static_cast<float>(in.byte());

  const auto n = static_cast<std::size_t>(model.channelCount());
  std::vector<bool> active(n);
  std::vector<std::int64_t> gain(n);
  for (std::size_t i = 0; i < n; ++i) {
    active[i] = ((activeMask >> i) & 1) != 0;
    gain[i] = active[i] || (gainSeed & 1) ? kGains[(gainSeed + i * gainStep) % 7] : 0;
  }
  const DeviceConfig config(model, model.channels(), gain, std::vector<bool>(n, false), active,
                            srate, mode);
  const std::int64_t activeCount = config.activeCount();
  const std::int64_t motion = (revision.hasAccel() ? 3 : 0) + (revision.hasGyro() ? 3 : 0);
  const std::int64_t contactBytes = (static_cast<std::int64_t>(n) + 7) / 8;

  DecodeState state(initialLast, battery, anchor, 0, 0);
  DecodeState twin(folded(initialLast), battery, anchor, 0, 0);

  for (int packets = 0; packets < 64 && !in.empty(); ++packets) {
    const std::size_t length = in.byte() | (static_cast<std::size_t>(in.byte()) << 8);
    const std::span<const std::uint8_t> packet = in.take(length);
    if (packets % 5 == 4) state.setBatteryPct(state.batteryPct() + 1.0f);
    twin.setBatteryPct(state.batteryPct());

    // The payload that decode will see: the packet without its digital-input tail.
    std::optional<std::span<const std::uint8_t>> payload = packet;
    std::int64_t digitalBits = 0;
    if (digitalInput) {
      payload.reset();
      if (!packet.empty()) {
        digitalBits = packet.back();
        const std::int64_t tailBytes = (digitalBits + 7) / 8;
        const auto packetLength = static_cast<std::int64_t>(packet.size());
        if (packetLength > tailBytes) {
          payload = packet.first(static_cast<std::size_t>(packetLength - 1 - tailBytes));
        }
      }
    }

    const Snapshot before = snapshot(state);
    Observed d;
    d.result = PacketCodec::decode(
        packet, config, state,
        [&](std::span<const bool> c) {
          ++d.contactCalls;
          d.contact.assign(c.begin(), c.end());
        },
        hardware, digitalInput, [&](EegFrame&& f) { d.frames.push_back(std::move(f)); });
    const Snapshot after = snapshot(state);

    // Monotonic counters; the rules only ever set lastSample within the 32-bit range.
    FUZZ_CHECK(after.jumps >= before.jumps && after.stale >= before.stale);
    FUZZ_CHECK(inInt32(after.lastSample) || after.lastSample == before.lastSample);
    FUZZ_CHECK(d.contactCalls <= 1);

    const std::int64_t fixed = 3 * activeCount + contactBytes + motion * 2 + 5;
    const bool tooShort =
        !payload || activeCount < 1 || static_cast<std::int64_t>(payload->size()) < fixed;
    if (tooShort) {
      FUZZ_CHECK(!d.result && d.frames.empty() && d.contactCalls == 0 && before == after);
    }

    std::int64_t dummies = 0;
    std::int64_t reals = 0;
    for (const EegFrame& f : d.frames) {
      FUZZ_CHECK(f.sampleIndex() >= 0 && f.sampleIndex() <= 0xFFFFFFFFll);
      FUZZ_CHECK(f.batteryPct() == state.batteryPct());
      FUZZ_CHECK(f.accel().has_value() == revision.hasAccel());
      FUZZ_CHECK(f.gyro().has_value() == revision.hasGyro());
      if (f.isDummy()) {
        FUZZ_CHECK(reals == 0);  // dummies come first
        FUZZ_CHECK(f.samples() == std::vector<float>(n, 0.0f));
        FUZZ_CHECK(!f.digitalInput());
        if (f.accel()) FUZZ_CHECK((*f.accel() == EegFrame::Triple{0, 0, 0}));
        if (f.gyro()) FUZZ_CHECK((*f.gyro() == EegFrame::Triple{0, 0, 0}));
        ++dummies;
      } else {
        FUZZ_CHECK(static_cast<std::int64_t>(f.samples().size()) == activeCount);
        if (reals >= digitalBits) FUZZ_CHECK(!f.digitalInput());
        ++reals;
      }
    }
    FUZZ_CHECK(dummies < PacketCodec::maxFilledGapSeconds * srate);
    if (mode.active()) FUZZ_CHECK(dummies == 0);
    if (d.contactCalls == 1) {
      FUZZ_CHECK(d.contact.size() == n);
      if (mode.active()) FUZZ_CHECK(d.contact == std::vector<bool>(n, true));
    }
    if (!tooShort) {
      const std::int64_t spare = static_cast<std::int64_t>(payload->size()) - fixed;
      const std::int64_t frames =
          mode.active() ? spare / (3 * activeCount) + 1 : (2 * spare) / (3 * activeCount) + 1;
      FUZZ_CHECK(reals <= frames);
      if (d.result && d.contactCalls == 1 && reals < frames) {
        // A packet whose first frames carry numbers already handed out (it overlaps the last
        // one) counts a jump and hands out only the frames after them, numbered on from
        // lastSample, so that no number is handed out twice.
        FUZZ_CHECK(!mode.active() && after.jumps == before.jumps + 1);
        FUZZ_CHECK(reals == 0 || d.frames.front().sampleIndex() == static_cast<std::uint32_t>(before.lastSample));
      }
      if (d.result && d.contactCalls == 0) {
        FUZZ_CHECK(d.frames.empty() && after.stale == before.stale + 1);  // dropped as stale
      }
    }

    // decodeRaw on the same payload, through the twin state, agrees row by row.
    if (payload) {
      Observed r;
      r.result = PacketCodec::decodeRaw(
          *payload, config, twin, [&](std::span<const bool>) { ++r.contactCalls; }, hardware,
          [&](std::span<const float> row, bool isDummy) {
            r.rows.emplace_back(row.begin(), row.end());
            r.rowDummy.push_back(isDummy);
          });
      FUZZ_CHECK(r.result == d.result);
      FUZZ_CHECK(r.contactCalls == d.contactCalls);
      FUZZ_CHECK(r.rows.size() == d.frames.size());
      for (std::size_t i = 0; i < r.rows.size(); ++i) {
        const EegFrame& f = d.frames[i];
        const std::vector<float>& row = r.rows[i];
        FUZZ_CHECK(r.rowDummy[i] == f.isDummy());
        const std::size_t values = f.samples().size();
        FUZZ_CHECK(row.size() == values + static_cast<std::size_t>(motion) + 3);
        for (std::size_t j = 0; j < values; ++j) {
          FUZZ_CHECK(row[j] == f.samples()[j] || (row[j] != row[j] && f.samples()[j] != f.samples()[j]));
        }
        FUZZ_CHECK(row[row.size() - 3] == static_cast<float>(f.sampleIndex()));
        FUZZ_CHECK(row[row.size() - 2] == (f.isDummy() ? 1.0f : 0.0f));
        FUZZ_CHECK(row[row.size() - 1] == f.batteryPct());
      }
    }
    FUZZ_CHECK(sameNumbering(snapshot(twin), snapshot(state)));
    FUZZ_CHECK(inInt32(twin.lastSample()));
  }
  return 0;
}
