#pragma once

#include <cstdint>

namespace moxell {

// Resolution in bits of the headsets' analogue-to-digital converter (every model and revision).
inline constexpr std::int64_t adcPrecisionBits = 24;

}  // namespace moxell
