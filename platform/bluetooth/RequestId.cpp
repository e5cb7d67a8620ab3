/*
 * Draws request ids from one atomic counter; adding 1 makes the first 1.
 */
#include "platform/bluetooth/RequestId.h"

#include <atomic>

namespace moxell::bluetooth {

RequestId RequestId::next() noexcept {
  static std::atomic<std::uint64_t> counter{0};
  return RequestId(counter.fetch_add(1, std::memory_order_relaxed) + 1);
}

}  // namespace moxell::bluetooth
