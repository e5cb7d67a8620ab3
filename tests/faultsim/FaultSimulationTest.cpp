// The fault simulation over many seeds: MOXELL_FAULT_SEEDS runs (default
// MOXELL_FAULT_DEFAULT_SEEDS, set per build) from seed MOXELL_FAULT_SEED (default 0). Prints how
// many seeds ran, how often each kind of fault was drawn and how the host's work went; a failing
// seed prints its broken invariants, its schedule and the command that replays it alone.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "tests/faultsim/FaultSchedule.h"
#include "tests/faultsim/FaultSimulation.h"

#ifndef MOXELL_FAULT_DEFAULT_SEEDS
#define MOXELL_FAULT_DEFAULT_SEEDS 1000
#endif

namespace moxell::faultsim {
namespace {

std::uint64_t environmentNumber(const char* name, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text, &end, 10);
  if (*end != '\0') {
    ADD_FAILURE() << name << "=" << text << " is no whole number; using " << fallback;
    return fallback;
  }
  return value;
}

std::string replayCommand(std::uint64_t seed) {
  std::error_code ignored;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ignored);
  return "MOXELL_FAULT_SEED=" + std::to_string(seed) + " MOXELL_FAULT_SEEDS=1 " +
         (self.empty() ? std::string("FaultSimulationTest") : self.string()) +
         " --gtest_filter=FaultSimulationTest.EveryOperationEndsSamplesAreAccountedAndNothingOutlivesTheClient";
}

TEST(FaultSimulationTest, EveryOperationEndsSamplesAreAccountedAndNothingOutlivesTheClient) {
  const std::uint64_t first = environmentNumber("MOXELL_FAULT_SEED", 0);
  const std::uint64_t seeds = environmentNumber("MOXELL_FAULT_SEEDS", MOXELL_FAULT_DEFAULT_SEEDS);
  std::map<std::string, std::int64_t> tally;
  std::map<std::string, std::int64_t> outcomes;
  std::uint64_t failed = 0;
  for (std::uint64_t seed = first; seed < first + seeds; ++seed) {
    const FaultSchedule schedule = drawSchedule(seed);
    for (const auto& [name, n] : schedule.tally()) tally[name] += n;
    FaultSimulation simulation(schedule);
    const std::vector<std::string> findings = simulation.execute();
    simulation.countOutcomes(outcomes);
    if (findings.empty()) continue;
    ++failed;
    std::ostringstream os;
    os << "seed " << seed << " broke " << findings.size() << " invariants:\n";
    for (const std::string& f : findings) os << "  " << f << "\n";
    os << "schedule:\n" << schedule.describe() << "replay: " << replayCommand(seed);
    ADD_FAILURE() << os.str();
  }
  std::cout << "FaultSimulation: " << seeds << " seeds run from seed " << first << ", " << failed << " failed;";
  for (const auto& [name, n] : tally) std::cout << " " << name << " " << n << ",";
  std::cout << "\nFaultSimulation outcomes:";
  for (const auto& [name, n] : outcomes) std::cout << " " << name << " " << n << ",";
  std::cout << "\n";
}

// A seed replays alone with the outcome it had among the others: nothing a run leaves in the
// process (request ids, the application's authorisation, ...) changes how a later run goes.
TEST(FaultSimulationTest, ASeedRunsTheSameAgainAfterOtherSeeds) {
  const auto outcome = [](std::uint64_t seed) {
    const FaultSchedule schedule = drawSchedule(seed);
    FaultSimulation simulation(schedule);
    std::vector<std::string> findings = simulation.execute();
    return std::make_pair(std::move(findings), simulation.trace());
  };
  constexpr std::uint64_t kSeeds = 12;
  std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> first;
  for (std::uint64_t seed = 0; seed < kSeeds; ++seed) first.push_back(outcome(seed));
  for (std::uint64_t seed = kSeeds; seed-- > 0;) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    EXPECT_EQ(outcome(seed), first[seed]);
  }
}

}  // namespace
}  // namespace moxell::faultsim
