#pragma once

// BluezObjectTree: the backend's mirror of BlueZ's object tree (ObjectManager), kept current from
// GetManagedObjects, InterfacesAdded, InterfacesRemoved and PropertiesChanged, and the queries the
// central makes of it.
//
// A plain value, not thread-safe: the central keeps it under its mutex. Changes to objects or
// interfaces the tree does not hold are ignored (a signal that raced the object's removal).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bluetooth/CharacteristicProperties.h"
#include "platform/bluetooth/Uuid.h"
#include "platform/bluetooth/bluez/BluezDecode.h"
#include "platform/bluetooth/bluez/BluezProperty.h"

namespace moxell::bluetooth::bluez {

inline constexpr const char* adapterInterface = "org.bluez.Adapter1";
inline constexpr const char* deviceInterface = "org.bluez.Device1";
inline constexpr const char* serviceInterface = "org.bluez.GattService1";
inline constexpr const char* characteristicInterface = "org.bluez.GattCharacteristic1";

class BluezObjectTree {
 public:
  // Replaces the whole tree (a GetManagedObjects answer).
  void reset(std::map<std::string, BluezInterfaces> objects) { objects_ = std::move(objects); }
  void clear() { objects_.clear(); }
  // Adds the interfaces to the object (merging property by property when it already has them).
  void apply(const InterfacesAdded& added);
  // Removes the interfaces; an object left without interfaces leaves the tree.
  void apply(const InterfacesRemoved& removed);
  // Applies the changed properties and drops the invalidated ones; false when the tree does not
  // hold that interface of that object (the change is then ignored).
  bool apply(const PropertiesChanged& changed);

  // The properties of `interface` of the object at `path`; nullptr when absent.
  const BluezProperties* find(std::string_view path, std::string_view interface) const;
  // The adapter `name` ("hci1") when present, else, with no name, the first adapter by path.
  std::optional<std::string> adapter(const std::optional<std::string>& name) const;
  // The objects strictly below `parent` (at any depth) holding `interface`, in path order.
  std::vector<std::string> below(std::string_view parent, std::string_view interface) const;

 private:
  std::map<std::string, BluezInterfaces> objects_;
};

// Readers of the properties the central uses; a missing or mistyped property counts as absent.
// True only when `name` is present, a boolean, and true (properties may be nullptr).
bool isTrue(const BluezProperties* properties, const std::string& name);
// The UUID property parsed; nullopt when absent or not a UUID text.
std::optional<Uuid> uuidOf(const BluezProperties& properties);
// The characteristic's Flags as property bits ("read", "write", "write-without-response",
// "notify", "indicate"; other flags are ignored).
CharacteristicProperties characteristicPropertiesOf(const BluezProperties& characteristic);
// The path `levels` elements up ("/a/b/c", 2 gives "/a"); nullopt when there are not that many.
std::optional<std::string> ancestorOf(std::string_view path, int levels);

// The attribute handle BlueZ writes into the last element of a service's or characteristic's
// path ("service002a", "char002b"): four hexadecimal digits after `prefix`. nullopt otherwise.
std::optional<std::uint16_t> handleInPath(std::string_view path, std::string_view prefix);

}  // namespace moxell::bluetooth::bluez
