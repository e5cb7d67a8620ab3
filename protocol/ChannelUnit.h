#pragma once

// Unit texts of the stream descriptions the kit writes.

#include <string_view>

namespace moxell::ChannelUnit {

inline constexpr std::string_view microvolts = "microvolts";
inline constexpr std::string_view kiloohms = "kOhm";
inline constexpr std::string_view metersPerSecondSquared = "m/s2";
inline constexpr std::string_view degreesPerSecond = "deg/s";
inline constexpr std::string_view value = "value";
inline constexpr std::string_view percent = "pct";

}  // namespace moxell::ChannelUnit
