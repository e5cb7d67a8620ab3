#pragma once

// Authorization: whether the platform lets this application use Bluetooth, numbered as the
// platform numbers it.
//
// applicationAuthorization() is the process-wide value: the backend in use answers it and keeps
// it current (setApplicationAuthorization), so that code without a central manager at hand (the
// kit's permission query) can ask. It starts at notDetermined. Both functions: any thread; the
// value is atomic, a read sees the latest write.

#include <cstdint>

namespace moxell::bluetooth {

enum class Authorization : std::uint8_t {
  notDetermined = 0,  // the user has not been asked yet
  restricted = 1,     // a policy of the device forbids it
  denied = 2,
  allowedAlways = 3,
};

Authorization applicationAuthorization() noexcept;
// For backends (and, through them, tests): the value applicationAuthorization() gives from now on.
void setApplicationAuthorization(Authorization value) noexcept;

}  // namespace moxell::bluetooth
