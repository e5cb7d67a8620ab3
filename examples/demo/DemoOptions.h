#pragma once

// DemoOptions: the demo program's command line.
//
//   moxell-demo [--seconds N] [--headsets N] [--out DIR] [--seed N] [--bluez] [--help]
//
// parse() takes the arguments after the program name and gives the options, or a one-line
// message naming the first argument it refuses. Every option takes its value as the next
// argument. Limits: --seconds 1 to 3600 (seconds of streaming), --headsets 2 to 99 (simulated
// headsets on the radio; two of different models are connected, so fewer cannot work),
// --seed any unsigned 64-bit integer, --out any non-empty path. --bluez (no value) uses the
// headsets within reach through the system's BlueZ daemon instead of simulated ones. A repeated
// option takes its last value. Pure; any thread.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace moxell::demo {

struct DemoOptions {
  std::int64_t seconds = 10;
  std::int64_t headsets = 3;
  std::string outDir = "moxell-demo-output";
  std::uint64_t seed = 1;
  bool bluez = false;
  bool help = false;

  static std::expected<DemoOptions, std::string> parse(std::span<const std::string_view> args);

  // The text --help prints: usage and one line per option with its default.
  static std::string usage();

  friend bool operator==(const DemoOptions&, const DemoOptions&) = default;
};

}  // namespace moxell::demo
