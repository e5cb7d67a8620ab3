#pragma once

// The electrode and cap description of the kit's headsets, as written into stream descriptions,
// and the electrode surface of a channel label.
//
// Thread safety: constants are immutable; surface may be called from any thread at any time.

#include <array>
#include <string>
#include <string_view>

namespace moxell::Electrodes {

inline constexpr std::string_view manufacturer = "Tervanix";     // electrode manufacturer
inline constexpr std::string_view coupling = "Dry";
inline constexpr std::string_view material = "Gold-plated";
inline constexpr std::string_view capManufacturer = "Tervanix";  // cap manufacturer
inline constexpr std::string_view labelScheme = "10-05";
inline constexpr std::string_view locationSource = "standard_1005";  // montage of EegPositions

// Channels whose electrodes are pads; every other electrode has pins.
inline constexpr std::array<std::string_view, 2> padChannels = {"Fp1", "Fp2"};

// "Pad" when the lower-cased `label` (full Unicode lower-casing) is canonically equal to the
// lower-cased first or second entry of padChannels ("FP1", "fp2"), else "Pins" (also for "" and
// for labels with surrounding spaces).
std::string surface(std::string_view label);

}  // namespace moxell::Electrodes
