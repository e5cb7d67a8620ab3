/*
 * Holds one lock-free-to-call process value that a setter replaces whole and a getter copies out.
 */
#include "platform/bluetooth/Authorization.h"

#include <atomic>

namespace moxell::bluetooth {
namespace {

// Initialised at compile time, so static constructors in other files can already read or set it.
std::atomic<Authorization> processAuthorization{Authorization::notDetermined};

}  // namespace

Authorization applicationAuthorization() noexcept { return processAuthorization.load(); }

void setApplicationAuthorization(Authorization value) noexcept { processAuthorization.store(value); }

}  // namespace moxell::bluetooth
