#pragma once

// The 10-05 electrode position table and its lookup by label.
//
// electrodes() holds 351 rows: the 346 positions of the standard_1005 montage (three fiducials
// LPA, RPA, Nz, then the 10-10 and 10-05 positions, ending with T3, T5, T4, T6, M1, M2, A1, A2) in
// the montage's own order with its published coordinates as floats, followed by five chest-lead
// positions EKG1 to EKG5 at x 85.7939, z -68.031 and y -25.0093 to -29.0093 (EKG1 on A2, each next
// one 1 mm further back).
//
// Thread safety: the table and the lookup maps are built once, on first use, under the language's
// thread-safe initialisation of function-local statics, and are read-only afterwards; every
// function may be called from any thread at any time.

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "protocol/Electrode.h"

namespace moxell::EegPositions {

// The whole table, in the order above; a shared read-only view valid for the program's lifetime.
const std::vector<Electrode>& electrodes();

// The row whose label is canonically equal to `label`; failing that, the row whose lower-cased
// label (full Unicode lower-casing) equals the lower-cased `label`; else absent. The row keeps its
// label as spelled in the table ("CZ" finds "Cz"). No trimming or other normalisation: " Cz" and
// "" are absent. Where two rows share a key, the first in table order wins.
std::optional<Electrode> find(std::string_view label);

namespace detail {

// One row of the montage as published; generated into protocol/EegPositionsTable.cpp by
// tools/generate_eeg_positions.py. Use electrodes() instead.
struct MontagePosition {
  std::string_view label;
  float x;
  float y;
  float z;
};

inline constexpr std::size_t kStandard1005Count = 346;
extern const std::array<MontagePosition, kStandard1005Count> kStandard1005Positions;

}  // namespace detail
}  // namespace moxell::EegPositions
