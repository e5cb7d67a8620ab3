// Writing a stream description against reading it back.
//
// The stream is a 32-channel grando headset measuring impedance with accelerometer and
// gyroscope, described with the stream contract's channel list (73 channel objects, about 11 KB
// of JSON). Writing the document is the simpler job than parsing it, so the hand-written writer
// should take less time than nlohmann/json's parser on the same text. After the table the
// program prints write time / parse time (goal: below 1) and exits with status 1 when the goal
// is missed.
//
//   BM_WriteStreamDocument          StreamMetadata::toJson() of the prepared description
//   BM_BuildChannelsAndWriteDocument lslContractChannels(...) + the description + toJson()
//   BM_ParseStreamDocumentNlohmann  nlohmann::json::parse of the written text

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "metadata/LslContractChannels.h"
#include "metadata/MetadataJson.h"
#include "metadata/StreamMetadata.h"
#include "protocol/DeviceModel.h"

namespace {

using namespace moxell;

StreamMetadata grandoDescription(std::vector<ChannelMetadata> channels) {
  const std::vector<std::string>& labels = DeviceModel::grando.channels();
  const std::size_t n = labels.size();
  std::vector<bool> active(n, true);
  std::vector<bool> bias(n, false);
  bias[0] = true;
  std::vector<std::int64_t> gain(n, 8);
  std::vector<std::int64_t> pin;
  for (std::size_t i = 0; i < n; ++i) pin.push_back(static_cast<std::int64_t>(i));
  const MontageTemplate montage("Moxell", "grando", "template_grando", labels, active, pin, bias,
                                gain, "Fp1", "Fp2", "Tervanix", "Moxell CAP", "Dry",
                                "Gold-plated", {"Fp1", "Fp2"}, 1000, true, false);
  StreamMetadata::Versions versions{{"recorder", "3.2.1"}};
  versions.set(MetadataKeys::kitVersion, "1.0.0");
  versions.set(MetadataKeys::contract, std::string(StreamMetadata::contractVersion));
  return StreamMetadata(1, "device", "Tervanix", "GRANDO", "GRANDO", "SN-0042", "2.1.0", "B",
                        1000.0, "Fp1", "Fp2", StreamMetadata::HardwareFilters{},
                        CapMetadata("Tervanix", "Moxell CAP", "10-05"), std::move(channels),
                        "standard_1005", false, true, {},
                        MoxellMetadata("template_grando", "grando", montage, {"P8"}, gain), false,
                        24, versions);
}

std::vector<ChannelMetadata> grandoChannels() {
  return lslContractChannels(DeviceModel::grando.channels(), true, true, true, false);
}

void BM_WriteStreamDocument(benchmark::State& state) {
  const StreamMetadata stream = grandoDescription(grandoChannels());
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string document = stream.toJson();
    bytes = document.size();
    benchmark::DoNotOptimize(document.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_WriteStreamDocument);

void BM_BuildChannelsAndWriteDocument(benchmark::State& state) {
  for (auto _ : state) {
    std::string document = grandoDescription(grandoChannels()).toJson();
    benchmark::DoNotOptimize(document.data());
  }
}
BENCHMARK(BM_BuildChannelsAndWriteDocument);

void BM_ParseStreamDocumentNlohmann(benchmark::State& state) {
  const std::string document = grandoDescription(grandoChannels()).toJson();
  for (auto _ : state) {
    nlohmann::json parsed = nlohmann::json::parse(document);
    benchmark::DoNotOptimize(&parsed);
  }
  state.counters["bytes"] = static_cast<double>(document.size());
}
BENCHMARK(BM_ParseStreamDocumentNlohmann);

// The console table; remembers each benchmark's real time per iteration for the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      realTime[run.run_name.function_name] = run.GetAdjustedRealTime();
    }
  }

  std::map<std::string, double> realTime;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const auto& t = reporter.realTime;
  const auto parse = t.find("BM_ParseStreamDocumentNlohmann");
  const auto write = t.find("BM_WriteStreamDocument");
  if (parse == t.end() || write == t.end()) return 0;  // filtered out: nothing to compare
  const double ratio = write->second / parse->second;
  std::printf("write / parse (32-channel stream document): %.3f (goal: below 1)\n", ratio);
  const auto build = t.find("BM_BuildChannelsAndWriteDocument");
  if (build != t.end()) {
    std::printf("channel list + description + write / parse: %.3f\n", build->second / parse->second);
  }
  return ratio < 1.0 ? 0 : 1;
}
