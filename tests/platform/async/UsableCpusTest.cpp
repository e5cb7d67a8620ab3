#include "platform/async/UsableCpus.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <optional>
#include <string_view>
#include <vector>

#include "platform/async/ThreadPoolRuntime.h"

namespace moxell::async::detail {
namespace {

TEST(UsableCpusTest, CpuMaxGivesTheQuotaOverThePeriodRoundedUp) {
  struct Case {
    std::string_view text;
    std::optional<std::size_t> cpus;
  };
  constexpr Case kCases[] = {
      {"200000 100000\n", 2},
      {"200000 100000", 2},
      {"150000 100000\n", 2},     // a part of a CPU is a whole worker
      {"100000 100000\n", 1},
      {"50000 100000\n", 1},      // less than one CPU still runs one
      {"1 100000\n", 1},
      {"max 100000\n", std::nullopt},  // no quota
      {"", std::nullopt},
      {"\n", std::nullopt},
      {"200000\n", std::nullopt},            // no period
      {"200000 0\n", std::nullopt},          // a period of zero divides nothing
      {"-200000 100000\n", std::nullopt},
      {"200000 +100000\n", std::nullopt},
      {"2e5 100000\n", std::nullopt},
      {"200000 100000 7\n", std::nullopt},
      {"200000  100000\n", std::nullopt},
      {"99999999999999999999999 100000\n", std::nullopt},  // beyond 64 bits
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << '"' << c.text << '"');
    EXPECT_EQ(cpusFromCpuMax(c.text), c.cpus);
  }
}

// Restricts the calling thread's affinity to the first `count` CPUs of its mask, restoring the
// mask when it goes.
class Restricted {
 public:
  Restricted() { sched_getaffinity(0, sizeof(original_), &original_); }
  ~Restricted() { sched_setaffinity(0, sizeof(original_), &original_); }
  bool to(int count) {
    cpu_set_t set;
    CPU_ZERO(&set);
    int kept = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && kept < count; ++cpu) {
      if (CPU_ISSET(cpu, &original_)) {
        CPU_SET(cpu, &set);
        ++kept;
      }
    }
    return kept == count && sched_setaffinity(0, sizeof(set), &set) == 0;
  }
  int available() const { return CPU_COUNT(&original_); }

 private:
  cpu_set_t original_{};
};

// Under a restricted affinity mask (taskset, a container's CPU set) the pool has one worker per
// CPU it may use, at least two, rather than one per CPU of the machine.
TEST(UsableCpusTest, ThePoolFollowsTheAffinityMask) {
  Restricted restricted;
  if (usableCpus() != static_cast<std::size_t>(restricted.available())) {
    GTEST_SKIP() << "a CPU quota below the affinity mask applies to this process";
  }
  if (restricted.available() < 3) GTEST_SKIP() << "needs at least three CPUs";
  struct Case {
    int cpus;
    std::size_t workers;
  };
  constexpr Case kCases[] = {{1, 2}, {3, 3}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.cpus << " CPUs");
    ASSERT_TRUE(restricted.to(c.cpus));
    EXPECT_EQ(usableCpus(), static_cast<std::size_t>(c.cpus));
    ThreadPoolRuntime pool;
    EXPECT_EQ(pool.threadCount(), c.workers);
  }
}

}  // namespace
}  // namespace moxell::async::detail
