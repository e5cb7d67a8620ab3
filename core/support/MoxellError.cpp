/*
 * Reads and renders a device error held as a case, an integer status and a single text. The
 * guarded accessors check the case before handing out a payload, because the same text field
 * serves as operation or reason. Two parallel switches turn the case into either a sentence for
 * people or a labelled diagnostic form; stream output uses the diagnostic form, while equality
 * compares the stored fields instead of the renderings.
 */
#include "core/support/MoxellError.h"

#include <ostream>

#include "core/support/DebugText.h"
#include "platform/Precondition.h"
#include "platform/text/Text.h"

namespace moxell {

const std::string& MoxellError::operation() const {
  // Without this check, the reason of a disconnected error would be returned as if it were an
  // operation.
  MOXELL_PRECONDITION(kind_ == Kind::timeout || kind_ == Kind::gattError,
                      "MoxellError::operation of a case without an operation");
  // The reference points into this object, so a caller that needs the text after the error is gone
  // must copy it.
  return text_;
}

std::int64_t MoxellError::status() const {
  // The other cases store 0 here, which a caller could not tell from a gattError whose status is
  // 0.
  MOXELL_PRECONDITION(kind_ == Kind::gattError, "MoxellError::status of a case without a status");
  return status_;
}

const std::string& MoxellError::reason() const {
  MOXELL_PRECONDITION(kind_ == Kind::disconnected || kind_ == Kind::otaFailed,
                      "MoxellError::reason of a case without a reason");
  return text_;
}

std::string MoxellError::errorDescription() const {
  // There is no default label, so compilers that warn about unhandled enumerators can point out a
  // newly added case here.
  switch (kind_) {
    case Kind::timeout: return "timed out: " + text_;
    // "GATT error " is the 11-character prefix that names the failure and ends with the blank
    // that separates it from the status.
    case Kind::gattError: return "GATT error " + std::to_string(status_) + " during " + text_;
    case Kind::disconnected: return "disconnected: " + text_;
    case Kind::otaFailed: return "firmware update failed: " + text_;
    case Kind::bluetoothOff: return "bluetooth adapter is off";
    case Kind::missingPermission: return "missing bluetooth permission";
    case Kind::notConnected: return "device is not connected";
    case Kind::otaNotSupported: return "device does not support firmware update";
    case Kind::otaRejected: return "device rejected the firmware update request";
    case Kind::testSignalNotSupported: return "device does not support the test signal";
    case Kind::digitalInputNotSupported: return "device does not support the digital input";
    case Kind::configRejected: return "device rejected the channel configuration";
    case Kind::streamStartFailed: return "device could not start its EEG converter";
  }
  // Reached only if kind_ holds a value outside the enumerators; it keeps the function from ending
  // without a return value.
  return {};
}

std::string MoxellError::description() const {
  switch (kind_) {
    case Kind::timeout: return "timeout(operation: " + internal::debugQuoted(text_) + ")";
    case Kind::gattError:
      return "gattError(status: " + std::to_string(status_) +
             ", operation: " + internal::debugQuoted(text_) + ")";
    case Kind::disconnected: return "disconnected(reason: " + internal::debugQuoted(text_) + ")";
    case Kind::otaFailed: return "otaFailed(reason: " + internal::debugQuoted(text_) + ")";
    case Kind::bluetoothOff: return "bluetoothOff";
    case Kind::missingPermission: return "missingPermission";
    case Kind::notConnected: return "notConnected";
    case Kind::otaNotSupported: return "otaNotSupported";
    case Kind::otaRejected: return "otaRejected";
    case Kind::testSignalNotSupported: return "testSignalNotSupported";
    case Kind::digitalInputNotSupported: return "digitalInputNotSupported";
    case Kind::configRejected: return "configRejected";
    case Kind::streamStartFailed: return "streamStartFailed";
  }
  return {};
}

std::ostream& operator<<(std::ostream& os, const MoxellError& e) { return os << e.description(); }

// Cases without a payload hold status 0 and an empty text, so for them the comparison comes down
// to the case alone.
bool operator==(const MoxellError& a, const MoxellError& b) {
  return a.kind_ == b.kind_ && a.status_ == b.status_ && text::canonicallyEqual(a.text_, b.text_);
}

}  // namespace moxell
