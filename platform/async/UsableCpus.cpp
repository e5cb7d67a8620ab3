#include "platform/async/UsableCpus.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace moxell::async::detail {

namespace {

// The number of CPUs in the calling thread's affinity mask, or 0 when it cannot be read. The
// mask is sized for more CPUs than cpu_set_t holds when the kernel asks for it.
std::size_t affinityCount() {
  for (int cpus = CPU_SETSIZE; cpus <= (1 << 20); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(static_cast<std::size_t>(cpus));
    if (set == nullptr) return 0;
    const std::size_t bytes = CPU_ALLOC_SIZE(static_cast<std::size_t>(cpus));
    CPU_ZERO_S(bytes, set);
    const int rc = sched_getaffinity(0, bytes, set);
    const int error = errno;
    const int count = rc == 0 ? CPU_COUNT_S(bytes, set) : 0;
    CPU_FREE(set);
    if (rc == 0) return static_cast<std::size_t>(count);
    if (error != EINVAL) return 0;
  }
  return 0;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return {};
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The lowest CPU quota of the process's cgroup v2 group and the groups above it, or nullopt.
// The group is the "0::<path>" line of /proc/self/cgroup; on a machine without the unified
// hierarchy mounted at /sys/fs/cgroup there is no such file to read, and no quota.
std::optional<std::size_t> cgroupQuota() {
  const std::string groups = readFile("/proc/self/cgroup");
  std::string_view path;
  for (std::size_t at = 0; at < groups.size();) {
    std::size_t end = groups.find('\n', at);
    if (end == std::string::npos) end = groups.size();
    const std::string_view line = std::string_view(groups).substr(at, end - at);
    if (line.starts_with("0::")) path = line.substr(3);
    at = end + 1;
  }
  if (path.empty() || path.front() != '/') return std::nullopt;
  std::optional<std::size_t> lowest;
  std::string dir = "/sys/fs/cgroup" + std::string(path);
  for (;;) {
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    if (const std::optional<std::size_t> cpus = cpusFromCpuMax(readFile(dir + "/cpu.max"))) {
      lowest = std::min(lowest.value_or(*cpus), *cpus);
    }
    if (dir == "/sys/fs/cgroup") return lowest;
    dir.erase(dir.rfind('/'));
  }
}

}  // namespace

std::optional<std::size_t> cpusFromCpuMax(std::string_view text) noexcept {
  if (text.ends_with('\n')) text.remove_suffix(1);
  const std::size_t space = text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  auto number = [](std::string_view digits) -> std::optional<unsigned long long> {
    unsigned long long value = 0;
    const char* end = digits.data() + digits.size();
    if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
    const auto [at, error] = std::from_chars(digits.data(), end, value);
    if (error != std::errc() || at != end) return std::nullopt;
    return value;
  };
  const std::optional<unsigned long long> quota = number(text.substr(0, space));
  const std::optional<unsigned long long> period = number(text.substr(space + 1));
  if (!quota || !period || *period == 0) return std::nullopt;
  const unsigned long long cpus = *quota / *period + (*quota % *period != 0 ? 1 : 0);
  return static_cast<std::size_t>(std::max(cpus, 1ULL));
}

std::size_t usableCpus() {
  std::size_t cpus = affinityCount();
  if (cpus == 0) cpus = std::thread::hardware_concurrency();
  if (const std::optional<std::size_t> quota = cgroupQuota()) cpus = std::min(cpus, *quota);
  return std::max<std::size_t>(cpus, 1);
}

}  // namespace moxell::async::detail
