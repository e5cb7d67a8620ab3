#pragma once

// FirmwareReceived: what a simulated headset kept of the firmware-update exchange
// (HeadsetModel::firmwareReceived), so that a test can compare the image byte for byte.
// A plain value; any thread.

#include <cstdint>
#include <optional>
#include <vector>

#include "protocol/Bytes.h"

namespace moxell::sim {

struct FirmwareReceived {
  // The last packet write before a request (the size preamble, little-endian chunk size).
  std::optional<Bytes> preamble = std::nullopt;
  // Request opcodes received.
  std::int64_t requests = 0;
  // Lengths of the chunks kept, in order, and their bytes concatenated: the image as received
  // since the last accepted request.
  std::vector<std::int64_t> chunkSizes;
  Bytes image;
  // Done opcodes received, and restarts made.
  std::int64_t dones = 0;
  std::int64_t restarts = 0;

  friend bool operator==(const FirmwareReceived&, const FirmwareReceived&) = default;
};

}  // namespace moxell::sim
