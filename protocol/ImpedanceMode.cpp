/*
 * Converts impedance modes to and from their raw texts; parsing compares against rawValue(), so
 * both directions share one table.
 */
#include "protocol/ImpedanceMode.h"

#include <array>

namespace moxell {
namespace {

constexpr std::array<ImpedanceMode, 4> kAll{ImpedanceMode::off, ImpedanceMode::hz7_8,
                                            ImpedanceMode::hz31_2, ImpedanceMode::drDiv4};
// Indexed by code(), so the order must match Kind: drDiv4 has code 3 and takes the last entry.
constexpr std::array<std::string_view, 4> kRaw{"OFF", "HZ_7_8", "HZ_31_2", "DR_DIV4"};

}  // namespace

std::span<const ImpedanceMode> ImpedanceMode::allCases() { return kAll; }

std::optional<ImpedanceMode> ImpedanceMode::fromRawValue(std::string_view raw) {
  for (ImpedanceMode m : kAll) {
    if (m.rawValue() == raw) return m;
  }
  return std::nullopt;
}

std::string_view ImpedanceMode::rawValue() const { return kRaw[code()]; }

}  // namespace moxell
