#pragma once

// MoxellError: the kit's error vocabulary for device failures.
//
// The transport translates every platform Bluetooth error into one of these, so no platform error
// reaches the core or the host; the core raises them itself for device-side refusals. Cases, in
// order (factories named after them):
//
//   timeout(operation)            "timed out: <operation>"
//   gattError(status, operation)  "GATT error <status> during <operation>"
//   disconnected(reason)          "disconnected: <reason>"
//   otaFailed(reason)             "firmware update failed: <reason>"
//   bluetoothOff                  "bluetooth adapter is off"
//   missingPermission             "missing bluetooth permission"
//   notConnected                  "device is not connected"
//   otaNotSupported               "device does not support firmware update"
//   otaRejected                   "device rejected the firmware update request"
//   testSignalNotSupported        "device does not support the test signal"
//   digitalInputNotSupported      "device does not support the digital input"
//   configRejected                "device rejected the channel configuration"
//   streamStartFailed             "device could not start its EEG converter"
//
// Payload texts are inserted as they are, without quotes or trimming. The operation texts the
// transport uses: "read <name>", "write <name>", "setNotify <name>" (time-outs, with the
// characteristic's display name), "read", "write", "setNotify" (errors the platform reports),
// "connect", "discover services", "discover characteristics", "bluetooth power on".
//
// A plain value. It travels wrapped in moxell::Error (Error.h): throw Error(MoxellError::...).
// Equality: the same case with equal payloads (status as an integer, texts by the kit's text
// equality).

#include <cstdint>
#include <iosfwd>
#include <string>
#include <utility>

namespace moxell {

class MoxellError {
 public:
  enum class Kind : std::uint8_t {
    timeout,
    gattError,
    disconnected,
    otaFailed,
    bluetoothOff,
    missingPermission,
    notConnected,
    otaNotSupported,
    otaRejected,
    testSignalNotSupported,
    digitalInputNotSupported,
    configRejected,
    streamStartFailed,
  };

  static MoxellError timeout(std::string operation) {
    return MoxellError(Kind::timeout, 0, std::move(operation));
  }
  static MoxellError gattError(std::int64_t status, std::string operation) {
    return MoxellError(Kind::gattError, status, std::move(operation));
  }
  static MoxellError disconnected(std::string reason) {
    return MoxellError(Kind::disconnected, 0, std::move(reason));
  }
  static MoxellError otaFailed(std::string reason) {
    return MoxellError(Kind::otaFailed, 0, std::move(reason));
  }
  static MoxellError bluetoothOff() { return MoxellError(Kind::bluetoothOff); }
  static MoxellError missingPermission() { return MoxellError(Kind::missingPermission); }
  static MoxellError notConnected() { return MoxellError(Kind::notConnected); }
  static MoxellError otaNotSupported() { return MoxellError(Kind::otaNotSupported); }
  static MoxellError otaRejected() { return MoxellError(Kind::otaRejected); }
  static MoxellError testSignalNotSupported() { return MoxellError(Kind::testSignalNotSupported); }
  static MoxellError digitalInputNotSupported() {
    return MoxellError(Kind::digitalInputNotSupported);
  }
  static MoxellError configRejected() { return MoxellError(Kind::configRejected); }
  static MoxellError streamStartFailed() { return MoxellError(Kind::streamStartFailed); }

  Kind kind() const { return kind_; }

  // Payload of timeout and gattError; precondition: one of those cases.
  const std::string& operation() const;
  // Payload of gattError; precondition: that case.
  std::int64_t status() const;
  // Payload of disconnected and otaFailed; precondition: one of those cases.
  const std::string& reason() const;

  // The English message of the table above; never empty.
  std::string errorDescription() const;

  // The generic diagnostic rendering: the case name with its labelled payload, texts quoted,
  // e.g. `timeout(operation: "connect")`, `gattError(status: 133, operation: "connect")`,
  // `notConnected`. Two values render alike exactly when they are equal.
  std::string description() const;

  friend bool operator==(const MoxellError& a, const MoxellError& b);
  // Writes description() (test failure messages, logs).
  friend std::ostream& operator<<(std::ostream& os, const MoxellError& e);

 private:
  explicit MoxellError(Kind kind, std::int64_t status = 0, std::string text = {})
      : kind_(kind), status_(status), text_(std::move(text)) {}

  Kind kind_;
  std::int64_t status_;
  std::string text_;  // operation or reason
};

}  // namespace moxell
