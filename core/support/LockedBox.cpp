#include "core/support/LockedBox.h"

namespace moxell {

LockedBox<std::uint64_t>& otaAckTimeoutNs() {
  // Never destroyed, like the shared runtime whose tasks read it: at exit those tasks may still
  // run while static objects are destroyed, and locking a destroyed mutex stops the program.
  static LockedBox<std::uint64_t>* const box = new LockedBox<std::uint64_t>(10'000'000'000ULL);
  return *box;
}

}  // namespace moxell
