#pragma once

// DeviceId: one headset as the transport knows it.
//
// A single text fixed at creation: for the shipped transport the platform's peripheral identifier
// as UUID text. It is the key of the client's sessions, of the in-memory store and of the
// preferences store, and the text handed to the platform when connecting.
//
// Equality is the kit's text equality (Unicode canonical equivalence; letter case matters) and the
// hash is consistent with it, so a DeviceId serves as a key of std::unordered_map and
// std::unordered_set. A plain value: copy it freely between threads.

#include <cstddef>
#include <functional>
#include <string>
#include <utility>

namespace moxell {

class DeviceId {
 public:
  explicit DeviceId(std::string value) : value_(std::move(value)) {}

  // The transport's identifier text, exactly as given.
  const std::string& value() const { return value_; }

  friend bool operator==(const DeviceId& a, const DeviceId& b);

 private:
  std::string value_;
};

}  // namespace moxell

template <>
struct std::hash<moxell::DeviceId> {
  std::size_t operator()(const moxell::DeviceId& id) const noexcept;
};
