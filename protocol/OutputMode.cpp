/*
 * Converts output modes to and from their raw texts, with rawValue() serving both directions.
 */
#include "protocol/OutputMode.h"

#include <array>

namespace moxell {
namespace {

constexpr std::array<OutputMode, 2> kAll{OutputMode::normal, OutputMode::testSignal};
// Indexed by code(), so the order must match Kind: testSignal has code 1, the second entry.
constexpr std::array<std::string_view, 2> kRaw{"NORMAL", "TEST_SIGNAL"};

}  // namespace

std::span<const OutputMode> OutputMode::allCases() { return kAll; }

std::optional<OutputMode> OutputMode::fromRawValue(std::string_view raw) {
  for (OutputMode m : kAll) {
    if (m.rawValue() == raw) return m;
  }
  return std::nullopt;
}

std::string_view OutputMode::rawValue() const { return kRaw[code()]; }

}  // namespace moxell
