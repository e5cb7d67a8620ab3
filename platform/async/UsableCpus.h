#pragma once

// Internal: how many CPUs this process may use, for sizing the thread pool (ThreadPoolRuntime.h).
//
// std::thread::hardware_concurrency() counts the machine's CPUs; a process restricted to fewer
// (taskset, a container's CPU set) or given a CPU quota (a container's cgroup) would then start
// more workers than it can run at once, each of them waking only to wait for a CPU.

#include <cstddef>
#include <optional>
#include <string_view>

namespace moxell::async::detail {

// The CPUs granted by the text of a cgroup v2 `cpu.max` file: "<quota> <period>" (both in
// microseconds, a trailing newline allowed) gives quota / period rounded up, at least 1;
// "max <period>" (no quota) and any text not of that form give nullopt.
std::optional<std::size_t> cpusFromCpuMax(std::string_view text) noexcept;

// The CPUs the calling thread may run on (its affinity mask), lowered to the CPU quota of the
// process's cgroup v2 group and of every group above it, where /sys/fs/cgroup shows one; at
// least 1. Falls back to hardware_concurrency() when the mask cannot be read. Any thread; reads
// a few small files.
std::size_t usableCpus();

}  // namespace moxell::async::detail
