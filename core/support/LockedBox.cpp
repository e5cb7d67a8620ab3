#include "core/support/LockedBox.h"

namespace moxell {

LockedBox<std::uint64_t>& otaAckTimeoutNs() {
  static LockedBox<std::uint64_t> box(10'000'000'000ULL);
  return box;
}

}  // namespace moxell
