#pragma once

// DeviceState: the state of a session.
//
// Cases, in order (factories named after them): error(Error) (bring-up failed with this error),
// connecting (the session exists, bring-up has not begun), discovering (bring-up is running),
// ready (brought up and idle), streaming (a sample stream runs), updating (a firmware update
// runs), disconnected (the link is gone or the host disconnected).
//
// Equality: two payload-less states are equal when they are the same case; an error state never
// equals a payload-less one; two error states are equal when the description() texts of their
// errors are equal by the kit's text equality, so errors of equal case and payload make equal
// states (timeout("connect") twice) and any payload difference makes them differ. The English
// messages play no part.
//
// A plain value; copy it freely between threads.

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <utility>

#include "core/support/Error.h"

namespace moxell {

class DeviceState {
 public:
  enum class Kind : std::uint8_t { error, connecting, discovering, ready, streaming, updating,
                                   disconnected };

  static DeviceState error(Error error) { return DeviceState(Kind::error, std::move(error)); }
  static DeviceState connecting() { return DeviceState(Kind::connecting); }
  static DeviceState discovering() { return DeviceState(Kind::discovering); }
  static DeviceState ready() { return DeviceState(Kind::ready); }
  static DeviceState streaming() { return DeviceState(Kind::streaming); }
  static DeviceState updating() { return DeviceState(Kind::updating); }
  static DeviceState disconnected() { return DeviceState(Kind::disconnected); }

  Kind kind() const { return kind_; }
  // The error of an error state; nullptr for every other case.
  const Error* errorValue() const { return error_ ? &*error_ : nullptr; }

  // The case name, and for an error state its error's description:
  // `ready`, `error(timeout(operation: "connect"))`.
  std::string description() const;

  friend bool operator==(const DeviceState& a, const DeviceState& b);
  // Writes description() (test failure messages, logs).
  friend std::ostream& operator<<(std::ostream& os, const DeviceState& s);

 private:
  explicit DeviceState(Kind kind, std::optional<Error> error = std::nullopt)
      : kind_(kind), error_(std::move(error)) {}

  Kind kind_;
  std::optional<Error> error_;
};

}  // namespace moxell
