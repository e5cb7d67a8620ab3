#include "platform/bluetooth/PeripheralId.h"

#include "platform/bluetooth/Uuid.h"

namespace moxell::bluetooth {

// The text form is the UUID's; only the 36-character form names a peripheral.
std::optional<PeripheralId> PeripheralId::fromString(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  const std::optional<Uuid> uuid = Uuid::fromString(text);
  if (!uuid) return std::nullopt;
  return PeripheralId(uuid->bytes());
}

std::string PeripheralId::toString() const { return Uuid(bytes_).toString(); }

}  // namespace moxell::bluetooth

std::size_t std::hash<moxell::bluetooth::PeripheralId>::operator()(
    const moxell::bluetooth::PeripheralId& id) const noexcept {
  return std::hash<moxell::bluetooth::Uuid>{}(moxell::bluetooth::Uuid(id.bytes()));
}
