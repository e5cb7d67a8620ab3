#pragma once

// SeededRandom: a small deterministic random source for simulations (splitmix64). The same seed
// gives the same sequence on every platform and standard library, which the distributions of
// <random> do not promise. Not thread-safe; one per simulation.

#include <cmath>
#include <cstdint>

namespace moxell::sim {

class SeededRandom {
 public:
  explicit SeededRandom(std::uint64_t seed) : state_(seed) {}

  // 64 uniformly distributed bits.
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }

  // Uniform in [0, 1).
  double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

  // Uniform integer in the closed range [lo, hi]; lo <= hi and hi - lo < 2^32.
  std::int64_t inRange(std::int64_t lo, std::int64_t hi) {
    const auto width = static_cast<std::uint64_t>(hi - lo) + 1;
    return lo + static_cast<std::int64_t>(next() % width);
  }

  // Exponentially distributed with the given mean (>= 0).
  double exponential(double mean) { return -mean * std::log(1.0 - uniform()); }

 private:
  std::uint64_t state_;
};

}  // namespace moxell::sim
