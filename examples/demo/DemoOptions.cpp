/*
 * Turns command-line arguments into a DemoOptions value or a message naming the refused argument,
 * and builds the help text. Parsing is a single pass from left to right over a default-filled
 * record, so a repeated option keeps its last value and the first bad argument ends the pass.
 * Numeric values go through one strict range-checked reader.
 */
#include "examples/demo/DemoOptions.h"

#include <charconv>
#include <optional>
#include <system_error>

namespace moxell::demo {

namespace {

// The whole text as a decimal integer in [lo, hi]; absent for anything else (sign, spaces, a
// trailing unit, overflow).
template <class Int>
std::optional<Int> integerIn(std::string_view text, Int lo, Int hi) {
  Int value{};
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  // from_chars accepts a leading number, so "10s" reads as 10 with stop at the "s"; comparing stop
  // with end refuses it.
  if (text.empty() || error != std::errc() || stop != end || value < lo || value > hi) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

std::expected<DemoOptions, std::string> DemoOptions::parse(std::span<const std::string_view> args) {
  DemoOptions options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view name = args[i];
    if (name == "--help" || name == "-h") {
      // Parsing goes on after the help flag, so a bad argument behind it is still an error.
      options.help = true;
      continue;
    }
    if (name == "--bluez") {
      options.bluez = true;
      continue;
    }
    // Checked before a value is looked for, so an unknown last argument is reported as unknown;
    // the final else below can then only mean --out.
    if (name != "--seconds" && name != "--headsets" && name != "--out" && name != "--seed") {
      return std::unexpected("unknown option " + std::string(name) + " (see --help)");
    }
    if (i + 1 == args.size()) return std::unexpected(std::string(name) + " needs a value");
    // The next argument is consumed whatever it looks like: "--seconds --bluez" is refused as a
    // bad number.
    const std::string_view value = args[++i];
    const auto refuse = [&](std::string_view wanted) {
      return std::unexpected(std::string(name) + " wants " + std::string(wanted) + ", not \"" +
                             std::string(value) + "\"");
    };
    if (name == "--seconds") {
      const auto n = integerIn<std::int64_t>(value, 1, 3600);
      if (!n) return refuse("a whole number of seconds from 1 to 3600");
      options.seconds = *n;
    } else if (name == "--headsets") {
      const auto n = integerIn<std::int64_t>(value, 2, 99);
      if (!n) return refuse("a number of headsets from 2 to 99");
      options.headsets = *n;
    } else if (name == "--seed") {
      const auto n = integerIn<std::uint64_t>(value, 0, UINT64_MAX);
      if (!n) return refuse("an unsigned integer");
      options.seed = *n;
    } else {
      // Only emptiness is tested here, not whether the folder exists.
      if (value.empty()) return refuse("a folder");
      options.outDir = std::string(value);
    }
  }
  return options;
}

std::string DemoOptions::usage() {
  // A default-constructed record supplies the defaults shown, so the text follows them when they
  // change.
  const DemoOptions d;
  return "usage: moxell-demo [options]\n"
         "\n"
         "Scans simulated headsets, connects two of different models, streams from both, updates\n"
         "one headset's firmware and writes <name>.json and <name>.csv per headset.\n"
         "\n"
         "  --seconds N    stream for N seconds (1 to 3600; default " + std::to_string(d.seconds) + ")\n"
         "  --headsets N   simulated headsets on the radio (2 to 99; default " + std::to_string(d.headsets) + ")\n"
         "  --out DIR      folder the files are written to (created; default " + d.outDir + ")\n"
         "  --seed N       seed of the simulated radio: signal strengths, link delays, lost packets\n"
         "                 (default " + std::to_string(d.seed) + ")\n"
         "  --bluez        real headsets through the system's BlueZ daemon (bluetoothd) instead of\n"
         "                 simulated ones: the first two of different models found, or the one found;\n"
         "                 no firmware update is sent to a real headset\n"
         "  --help         this text\n";
}

}  // namespace moxell::demo
