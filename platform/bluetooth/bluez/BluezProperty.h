#pragma once

// BluezProperty: one property value of BlueZ's object tree, copied out of its D-Bus message into
// plain C++ so it can cross threads (sdbus-c++ messages cannot).
//
// Only the D-Bus types BlueZ uses for the properties the backend reads are kept: b, n, q, s, o,
// as, ay, a{qv} and a{sv} (the last two with byte-array values). A value of any other type, or a
// container holding one, becomes `BluezUnsupported`, which every reader treats as the property
// being absent: bad input from the bus is BlueZ's absence of that thing, never a crash.

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace moxell::bluetooth::bluez {

struct BluezUnsupported {
  friend bool operator==(const BluezUnsupported&, const BluezUnsupported&) = default;
};

using BluezBytes = std::vector<std::uint8_t>;
using BluezProperty = std::variant<BluezUnsupported, bool, std::int16_t, std::uint16_t, std::string,
                                   std::vector<std::string>, BluezBytes, std::map<std::uint16_t, BluezBytes>,
                                   std::map<std::string, BluezBytes>>;
// Properties of one interface, by name.
using BluezProperties = std::map<std::string, BluezProperty>;
// Interfaces of one object, by name.
using BluezInterfaces = std::map<std::string, BluezProperties>;

// The property `name` when present with type T; nullptr otherwise (absent or of another type).
template <class T>
const T* propertyOf(const BluezProperties& properties, const std::string& name) {
  auto it = properties.find(name);
  return it == properties.end() ? nullptr : std::get_if<T>(&it->second);
}

}  // namespace moxell::bluetooth::bluez
