// Decoding throughput of the stream-packet decoders against the headset's real-time production.
//
// The packets are grando packets as a headset streams them: 32 active channels, impedance off,
// accelerometer, 10 frames (543 bytes), each continuing the previous one's counter. At 2000 Hz a
// headset produces 2000 x 32 = 64,000 channel values per second; after the table the program
// prints the decoded channel values per second divided by that figure (goal: at least 1000).
//
// Every operator new of this program is counted (bench/support/CountingAllocator.h): `allocs_per_packet` is the number of
// allocations per decoded packet, next to `frames_per_packet`, the number of EegFrame sample
// vectors a packet necessarily yields (decodeRaw hands out rows on the stack: 0 expected).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

#include <unistd.h>

#include "bench/support/CountingAllocator.h"
#include "protocol/PacketCodec.h"


namespace {

using namespace moxell;

constexpr std::int64_t kFrames = 10;
constexpr std::int64_t kChannels = 32;
constexpr double kRealTimeValuesPerSecond = 2000.0 * kChannels;

// A grando packet with varied frame values and differences; the counter is set per packet.
Bytes grandoPacket() {
  Bytes packet;
  for (std::int64_t j = 0; j < kChannels; ++j) {
    const auto v = static_cast<std::uint32_t>((j * 7919 - 120000) & 0xFFFFFF);
    packet.push_back(static_cast<std::uint8_t>(v));
    packet.push_back(static_cast<std::uint8_t>(v >> 8));
    packet.push_back(static_cast<std::uint8_t>(v >> 16));
  }
  const std::int64_t differenceBytes = (3 * (kFrames - 1) * kChannels + 1) / 2;
  for (std::int64_t i = 0; i < differenceBytes; ++i) {
    packet.push_back(static_cast<std::uint8_t>((i * 131 + 17) & 0xFF));
  }
  for (int i = 0; i < 6; ++i) packet.push_back(static_cast<std::uint8_t>(i * 3));  // accel
  for (int i = 0; i < 4; ++i) packet.push_back(0xFF);                              // contact
  for (int i = 0; i < 4; ++i) packet.push_back(0);                                 // counter
  packet.push_back(static_cast<std::uint8_t>(3 * kChannels));
  return packet;
}

void setCounter(Bytes& packet, std::uint32_t counter) {
  const std::size_t at = packet.size() - 5;
  for (int i = 0; i < 4; ++i) packet[at + i] = static_cast<std::uint8_t>(counter >> (8 * i));
}

void report(benchmark::State& state, long allocationsDuring) {
  const auto packets = static_cast<double>(state.iterations());
  state.counters["values_per_s"] =
      benchmark::Counter(packets * kFrames * kChannels, benchmark::Counter::kIsRate);
  state.counters["allocs_per_packet"] = static_cast<double>(allocationsDuring) / packets;
  state.counters["frames_per_packet"] = static_cast<double>(kFrames);
}

void BM_DecodeGrando(benchmark::State& state) {
  const DeviceConfig config = DeviceModel::grando.defaultConfig();
  DecodeState decodeState(0, 90.0f, true, 0, 0);
  Bytes packet = grandoPacket();
  std::uint32_t counter = kFrames - 1;
  float sink = 0;
  auto frame = [&](EegFrame&& f) { sink += f.samples()[kChannels - 1]; };
  auto contact = [&](std::span<const bool> c) { benchmark::DoNotOptimize(c.data()); };
  const std::int64_t before = bench::allocationCount();
  for (auto _ : state) {
    setCounter(packet, counter);
    counter += kFrames;
    const bool ok = PacketCodec::decode(packet, config, decodeState, contact,
                                        DeviceHardware::grando, false, frame);
    benchmark::DoNotOptimize(ok);
  }
  const std::int64_t during = bench::allocationCount() - before;
  benchmark::DoNotOptimize(sink);
  if (decodeState.counterJumps() != 0 || decodeState.stalePackets() != 0) {
    state.SkipWithError("packets did not decode as one continuous stream");
  }
  report(state, during);
}
BENCHMARK(BM_DecodeGrando);

void BM_DecodeRawGrando(benchmark::State& state) {
  const DeviceConfig config = DeviceModel::grando.defaultConfig();
  DecodeState decodeState(0, 90.0f, true, 0, 0);
  Bytes packet = grandoPacket();
  std::uint32_t counter = kFrames - 1;
  float sink = 0;
  auto row = [&](std::span<const float> r, bool) { sink += r[kChannels - 1]; };
  const std::int64_t before = bench::allocationCount();
  for (auto _ : state) {
    setCounter(packet, counter);
    counter += kFrames;
    const bool ok =
        PacketCodec::decodeRaw(packet, config, decodeState, nullptr, DeviceHardware::grando, row);
    benchmark::DoNotOptimize(ok);
  }
  const std::int64_t during = bench::allocationCount() - before;
  benchmark::DoNotOptimize(sink);
  if (decodeState.counterJumps() != 0 || decodeState.stalePackets() != 0) {
    state.SkipWithError("packets did not decode as one continuous stream");
  }
  report(state, during);
  state.counters["frames_per_packet"] = 0.0;  // rows live on the stack: nothing to allocate
}
BENCHMARK(BM_DecodeRawGrando);

// The console table, followed by one plain line per benchmark with the real-time ratio and the
// allocation count.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      const auto values = run.counters.find("values_per_s");
      if (run.error_occurred || values == run.counters.end()) continue;
      std::printf("%s: %.0fx the real-time rate at 2000 Hz; %.2f allocations per packet "
                  "(%.0f frame sample vectors expected)\n",
                  run.benchmark_name().c_str(), values->second.value / kRealTimeValuesPerSecond,
                  run.counters.at("allocs_per_packet").value,
                  run.counters.at("frames_per_packet").value);
    }
    std::fflush(stdout);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
