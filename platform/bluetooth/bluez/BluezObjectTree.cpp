/*
 * Folds bus signals into nested maps sorted by name and answers lookups from them. The apply
 * overloads change the maps; find, adapter and below read them, and the free functions turn a
 * property or a path into a typed value. Absence travels as nullptr or nullopt, so the result of
 * find can go straight into isTrue. Nothing locks here, so the caller keeps other threads out
 * while it uses a pointer into the maps.
 */
#include "platform/bluetooth/bluez/BluezObjectTree.h"

#include <utility>

namespace moxell::bluetooth::bluez {

void BluezObjectTree::apply(const InterfacesAdded& added) {
  BluezInterfaces& object = objects_[added.path];
  for (const auto& [name, properties] : added.interfaces) {
    BluezProperties& target = object[name];
    // Properties that the signal does not mention keep their earlier values.
    for (const auto& [property, value] : properties) target.insert_or_assign(property, value);
  }
}

void BluezObjectTree::apply(const InterfacesRemoved& removed) {
  auto it = objects_.find(removed.path);
  if (it == objects_.end()) return;
  for (const std::string& name : removed.interfaces) it->second.erase(name);
  if (it->second.empty()) objects_.erase(it);
}

bool BluezObjectTree::apply(const PropertiesChanged& changed) {
  auto object = objects_.find(changed.path);
  if (object == objects_.end()) return false;
  auto interface = object->second.find(changed.interface);
  if (interface == object->second.end()) return false;
  for (const auto& [property, value] : changed.changed) interface->second.insert_or_assign(property, value);
  // Runs after the assignments, so a name in both lists ends up absent.
  for (const std::string& property : changed.invalidated) interface->second.erase(property);
  return true;
}

// The pointer refers into the tree: later property changes show through it, and it dangles once
// the interface is removed or the tree is reset or cleared.
const BluezProperties* BluezObjectTree::find(std::string_view path, std::string_view interface) const {
  auto object = objects_.find(std::string(path));
  if (object == objects_.end()) return nullptr;
  auto it = object->second.find(std::string(interface));
  return it == object->second.end() ? nullptr : &it->second;
}

std::optional<std::string> BluezObjectTree::adapter(const std::optional<std::string>& name) const {
  if (name) {
    const std::string path = "/org/bluez/" + *name;
    if (find(path, adapterInterface) != nullptr) return path;
    return std::nullopt;
  }
  // Path order is text order, so hci10 comes before hci2.
  for (const auto& [path, interfaces] : objects_) {
    if (interfaces.contains(adapterInterface)) return path;
  }
  return std::nullopt;
}

std::vector<std::string> BluezObjectTree::below(std::string_view parent, std::string_view interface) const {
  std::vector<std::string> out;
  // The trailing slash keeps siblings out: below "/org/bluez/hci1", the path "/org/bluez/hci10/x"
  // does not match. Paths sharing a prefix are neighbours in the sorted map, so the loop can stop
  // at the first mismatch.
  const std::string prefix = std::string(parent) + "/";
  for (auto it = objects_.lower_bound(prefix); it != objects_.end() && it->first.starts_with(prefix); ++it) {
    if (it->second.contains(std::string(interface))) out.push_back(it->first);
  }
  return out;
}

bool isTrue(const BluezProperties* properties, const std::string& name) {
  if (properties == nullptr) return false;
  const bool* value = propertyOf<bool>(*properties, name);
  return value != nullptr && *value;
}

std::optional<Uuid> uuidOf(const BluezProperties& properties) {
  const std::string* text = propertyOf<std::string>(properties, "UUID");
  return text == nullptr ? std::nullopt : Uuid::fromString(*text);
}

CharacteristicProperties characteristicPropertiesOf(const BluezProperties& characteristic) {
  CharacteristicProperties out;
  if (const auto* flags = propertyOf<std::vector<std::string>>(characteristic, "Flags")) {
    for (const std::string& flag : *flags) {
      if (flag == "read") out = out | CharacteristicProperties::read;
      if (flag == "write") out = out | CharacteristicProperties::write;
      if (flag == "write-without-response") out = out | CharacteristicProperties::writeWithoutResponse;
      if (flag == "notify") out = out | CharacteristicProperties::notify;
      if (flag == "indicate") out = out | CharacteristicProperties::indicate;
    }
  }
  return out;
}

std::optional<std::string> ancestorOf(std::string_view path, int levels) {
  for (int i = 0; i < levels; ++i) {
    const std::size_t slash = path.rfind('/');
    // A slash at position 0 means one element is left, which has no parent here: "/a/b/c" gives
    // "/a/b", then "/a", and a third level gives nullopt.
    if (slash == std::string_view::npos || slash == 0) return std::nullopt;
    path = path.substr(0, slash);
  }
  return std::string(path);
}

std::optional<std::uint16_t> handleInPath(std::string_view path, std::string_view prefix) {
  const std::size_t slash = path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // Exactly four digits must follow the prefix, which also keeps the value within 16 bits.
  // "service002a" with prefix "service" has 7 + 4 characters and gives 2 * 16 + 10 = 42.
  if (!last.starts_with(prefix) || last.size() != prefix.size() + 4) return std::nullopt;
  std::uint16_t handle = 0;
  for (char c : last.substr(prefix.size())) {
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0) return std::nullopt;
    handle = static_cast<std::uint16_t>(handle * 16 + digit);
  }
  return handle;
}

}  // namespace moxell::bluetooth::bluez
