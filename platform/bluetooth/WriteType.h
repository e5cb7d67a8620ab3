#pragma once

// WriteType: how a characteristic value is written, numbered as the platform numbers it.
//
// withResponse: an ATT write request; the peripheral acknowledges it and the platform answers
// with didWriteValue. withoutResponse: an ATT write command; nothing answers it.

#include <cstdint>

namespace moxell::bluetooth {

enum class WriteType : std::uint8_t {
  withResponse = 0,
  withoutResponse = 1,
};

}  // namespace moxell::bluetooth
