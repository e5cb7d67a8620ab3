/*
 * Compares and hashes ids by canonical text rather than by bytes; both functions must change
 * together, or equal ids could miss each other in a hash table.
 */
#include "core/support/DeviceId.h"

#include "platform/text/Text.h"

namespace moxell {

bool operator==(const DeviceId& a, const DeviceId& b) {
  return text::canonicallyEqual(a.value_, b.value_);
}

}  // namespace moxell

std::size_t std::hash<moxell::DeviceId>::operator()(const moxell::DeviceId& id) const noexcept {
  return moxell::text::canonicalHash(id.value());
}
