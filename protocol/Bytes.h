#pragma once

#include <cstdint>
#include <vector>

namespace moxell {

// A byte array as it crosses the radio: characteristic values, payloads, firmware images.
// Read-only input is passed as std::span<const std::uint8_t>.
using Bytes = std::vector<std::uint8_t>;

}  // namespace moxell
