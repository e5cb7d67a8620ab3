#pragma once

// RequestId: tags a request to the Bluetooth stack and the answer to it.
//
// The caller draws a fresh id with RequestId::next() before it issues the request and passes it
// in; the callback that answers the request carries the same id. So the caller knows the id
// before the answer can run (on a thread pool the answer may run before the request call
// returns), and an answer that arrives after its request was given up (a late answer after a
// time-out) can never be taken for the answer of a later request. Callbacks that answer no
// request (notifications, reports the stack makes on its own) carry RequestId::unsolicited(),
// whose value is 0. A plain value: copy it freely between threads.

#include <compare>
#include <cstdint>
#include <ostream>

namespace moxell::bluetooth {

class RequestId {
 public:
  // The unsolicited id, 0.
  constexpr RequestId() = default;
  constexpr explicit RequestId(std::uint64_t value) : value_(value) {}

  // A process-wide fresh id: increasing, never 0, never the same twice. Any thread.
  static RequestId next() noexcept;
  static constexpr RequestId unsolicited() { return RequestId(); }

  constexpr std::uint64_t value() const { return value_; }
  constexpr bool isUnsolicited() const { return value_ == 0; }

  friend constexpr auto operator<=>(RequestId, RequestId) = default;
  friend std::ostream& operator<<(std::ostream& out, RequestId id) { return out << "request " << id.value_; }

 private:
  std::uint64_t value_ = 0;
};

}  // namespace moxell::bluetooth
