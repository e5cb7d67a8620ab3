#pragma once

// PlatformError: an error the Bluetooth stack reports in an answer or a connection report.
//
// Two domains:
// - stackDomain: the stack's own errors, with these code meanings (StackErrorCode): 0 unknown
//   (anything the backend cannot place; its text is kept in the description), 3 not connected,
//   6 connection timed out, 7 peripheral disconnected, 10 connection failed, 11 connection limit
//   reached. Other codes may occur and mean nothing more to the kit.
// - attDomain: an ATT error response of the peripheral; the code is the ATT error code
//   (AttErrorCode names the common ones).
// The description is English text for diagnostics (a backend puts its own error name and message
// there). Equality: all three fields. A plain value: copy it freely between threads.

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

namespace moxell::bluetooth {

struct StackErrorCode {
  static constexpr std::int64_t unknown = 0;
  static constexpr std::int64_t notConnected = 3;
  static constexpr std::int64_t connectionTimeout = 6;
  static constexpr std::int64_t peripheralDisconnected = 7;
  static constexpr std::int64_t connectionFailed = 10;
  static constexpr std::int64_t connectionLimitReached = 11;
};

struct AttErrorCode {
  static constexpr std::int64_t invalidHandle = 0x01;
  static constexpr std::int64_t readNotPermitted = 0x02;
  static constexpr std::int64_t writeNotPermitted = 0x03;
  static constexpr std::int64_t requestNotSupported = 0x06;
  static constexpr std::int64_t invalidOffset = 0x07;
  static constexpr std::int64_t insufficientAuthorization = 0x08;
  static constexpr std::int64_t invalidAttributeValueLength = 0x0D;
  static constexpr std::int64_t unlikelyError = 0x0E;
};

class PlatformError {
 public:
  static constexpr std::string_view stackDomain = "bluetooth.stack";
  static constexpr std::string_view attDomain = "bluetooth.att";

  PlatformError(std::string domain, std::int64_t code, std::string description)
      : domain_(std::move(domain)), code_(code), description_(std::move(description)) {}

  // An error of the stack's own domain.
  static PlatformError stack(std::int64_t code, std::string description) {
    return PlatformError(std::string(stackDomain), code, std::move(description));
  }
  // An ATT error response.
  static PlatformError att(std::int64_t code, std::string description) {
    return PlatformError(std::string(attDomain), code, std::move(description));
  }
  // The answer to a request on a peripheral that is not connected: stack domain, code 3,
  // "not connected".
  static PlatformError notConnected() { return stack(StackErrorCode::notConnected, "not connected"); }

  const std::string& domain() const { return domain_; }
  std::int64_t code() const { return code_; }
  const std::string& description() const { return description_; }

  friend bool operator==(const PlatformError&, const PlatformError&) = default;
  // domain(code): description
  friend std::ostream& operator<<(std::ostream& out, const PlatformError& e) {
    return out << e.domain_ << '(' << e.code_ << "): " << e.description_;
  }

 private:
  std::string domain_;
  std::int64_t code_;
  std::string description_;
};

}  // namespace moxell::bluetooth
