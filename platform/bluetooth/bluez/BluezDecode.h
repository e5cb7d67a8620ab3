#pragma once

// Decoding of BlueZ's D-Bus messages into the plain values of BluezProperty.h. Runs on the bus
// connection's event-loop thread, inside the message handlers: the message never leaves it.
//
// Every function throws sdbus::Error when the message's own signature is not the one expected
// (the caller drops such a message); a property of an unexpected type becomes BluezUnsupported
// instead, so one bad property does not hide the others.

#include <map>
#include <string>
#include <vector>

#include <sdbus-c++/sdbus-c++.h>

#include "platform/bluetooth/bluez/BluezProperty.h"

namespace moxell::bluetooth::bluez {

// One variant's value.
BluezProperty decodeProperty(const sdbus::Variant& value);
// An a{sv} property map.
BluezProperties decodeProperties(const std::map<std::string, sdbus::Variant>& values);

// The reply of ObjectManager.GetManagedObjects, a{oa{sa{sv}}}, read from `message`.
std::map<std::string, BluezInterfaces> readManagedObjects(sdbus::Message& message);

// ObjectManager.InterfacesAdded (o, a{sa{sv}}).
struct InterfacesAdded {
  std::string path;
  BluezInterfaces interfaces;
};
InterfacesAdded readInterfacesAdded(sdbus::Message& message);

// ObjectManager.InterfacesRemoved (o, as).
struct InterfacesRemoved {
  std::string path;
  std::vector<std::string> interfaces;
};
InterfacesRemoved readInterfacesRemoved(sdbus::Message& message);

// Properties.PropertiesChanged (s, a{sv}, as) of the object at `path`.
struct PropertiesChanged {
  std::string path;
  std::string interface;
  BluezProperties changed;
  std::vector<std::string> invalidated;
};
PropertiesChanged readPropertiesChanged(sdbus::Message& message);

}  // namespace moxell::bluetooth::bluez
