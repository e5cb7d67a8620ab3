/*
 * Turns sdbus-c++ messages and variants into plain maps, strings and vectors. The message readers
 * extract the body in the order of its signature, and those that carry properties pass them
 * through decodeProperties to decodeProperty, which chooses the C++ type from the variant's D-Bus
 * signature. No state is kept between calls.
 */
#include "platform/bluetooth/bluez/BluezDecode.h"

#include <cstdint>
#include <utility>

namespace moxell::bluetooth::bluez {

namespace {

// A variant holding a byte array, else nullopt.
std::optional<BluezBytes> bytesOf(const sdbus::Variant& value) {
  if (!value.containsValueOfType<std::vector<std::uint8_t>>()) return std::nullopt;
  return value.get<std::vector<std::uint8_t>>();
}

// Shared by the maps keyed by number and by string. A single entry that is not a byte array makes
// the whole map BluezUnsupported, so a caller does not get a map with entries silently left out.
template <class Key>
BluezProperty byteMapOf(const std::map<Key, sdbus::Variant>& entries) {
  std::map<Key, BluezBytes> out;
  for (const auto& [key, entry] : entries) {
    std::optional<BluezBytes> bytes = bytesOf(entry);
    if (!bytes) return BluezUnsupported{};
    out.emplace(key, std::move(*bytes));
  }
  return out;
}

}  // namespace

BluezProperty decodeProperty(const sdbus::Variant& value) {
  try {
    const std::string type = value.peekValueType();
    if (type == "b") return value.get<bool>();
    if (type == "n") return value.get<std::int16_t>();
    if (type == "q") return value.get<std::uint16_t>();
    if (type == "s") return value.get<std::string>();
    // An object path is stored as a plain string, so after decoding it looks the same as a value
    // of type "s".
    if (type == "o") return std::string(value.get<sdbus::ObjectPath>());
    if (type == "as") return value.get<std::vector<std::string>>();
    if (type == "ay") return value.get<std::vector<std::uint8_t>>();
    // An exception thrown while the entries are unpacked in byteMapOf also ends in the catch
    // below.
    if (type == "a{qv}") return byteMapOf(value.get<std::map<std::uint16_t, sdbus::Variant>>());
    if (type == "a{sv}") return byteMapOf(value.get<std::map<std::string, sdbus::Variant>>());
  } catch (const sdbus::Error&) {
    // A value whose contents do not match its own signature: treated as an unknown type.
  }
  return BluezUnsupported{};
}

BluezProperties decodeProperties(const std::map<std::string, sdbus::Variant>& values) {
  BluezProperties out;
  for (const auto& [name, value] : values) out.emplace(name, decodeProperty(value));
  return out;
}

std::map<std::string, BluezInterfaces> readManagedObjects(sdbus::Message& message) {
  // The keys must be ObjectPath and not string, because the extraction is typed and the message
  // carries type "o".
  std::map<sdbus::ObjectPath, std::map<std::string, std::map<std::string, sdbus::Variant>>> objects;
  message >> objects;
  std::map<std::string, BluezInterfaces> out;
  for (const auto& [path, interfaces] : objects) {
    // Creates the entry before the inner loop, so an object without interfaces still appears, with
    // an empty map.
    BluezInterfaces& decoded = out[path];
    for (const auto& [name, properties] : interfaces) decoded.emplace(name, decodeProperties(properties));
  }
  return out;
}

InterfacesAdded readInterfacesAdded(sdbus::Message& message) {
  sdbus::ObjectPath path;
  std::map<std::string, std::map<std::string, sdbus::Variant>> interfaces;
  message >> path >> interfaces;
  InterfacesAdded out{path, {}};
  for (const auto& [name, properties] : interfaces) out.interfaces.emplace(name, decodeProperties(properties));
  return out;
}

InterfacesRemoved readInterfacesRemoved(sdbus::Message& message) {
  sdbus::ObjectPath path;
  std::vector<std::string> interfaces;
  message >> path >> interfaces;
  return InterfacesRemoved{path, std::move(interfaces)};
}

PropertiesChanged readPropertiesChanged(sdbus::Message& message) {
  std::string interface;
  std::map<std::string, sdbus::Variant> changed;
  std::vector<std::string> invalidated;
  message >> interface >> changed >> invalidated;
  // The body names the interface but not the object, so the path is taken from the message header.
  return PropertiesChanged{message.getPath(), std::move(interface), decodeProperties(changed),
                           std::move(invalidated)};
}

}  // namespace moxell::bluetooth::bluez
