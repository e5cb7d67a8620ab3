#pragma once

// What a benchmark reads of the process's own use of the machine: processor time per clock and
// the context switches the kernel counted. Any thread may call these.

#include <sys/resource.h>
#include <time.h>

#include <cstdint>

namespace moxell::bench {

// Processor time of `clock` (CLOCK_PROCESS_CPUTIME_ID: every thread of the process,
// CLOCK_THREAD_CPUTIME_ID: the calling thread), in nanoseconds.
inline std::uint64_t cpuNs(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000'000 + static_cast<std::uint64_t>(t.tv_nsec);
}
inline std::uint64_t processCpuNs() { return cpuNs(CLOCK_PROCESS_CPUTIME_ID); }
inline std::uint64_t threadCpuNs() { return cpuNs(CLOCK_THREAD_CPUTIME_ID); }

// Voluntary and involuntary context switches of `who` (RUSAGE_SELF: every thread of the
// process, RUSAGE_THREAD: the calling thread): each wake-up of a thread that waited is one.
inline long contextSwitches(int who) {
  rusage usage{};
  getrusage(who, &usage);
  return usage.ru_nvcsw + usage.ru_nivcsw;
}

}  // namespace moxell::bench
