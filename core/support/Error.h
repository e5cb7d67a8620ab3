#pragma once

// Error: every error value the kit raises or hands to its host, and Result<T>.
//
// Error holds exactly one of
//   MoxellError                       device and radio failures
//   UnsupportedSampleRate, ConfigModelMismatch, NoActiveChannel, ChargingSettingsNotSupported,
//   EmptyFirmwareImage, TestSignalRequiresImpedanceOff
//                                     refusals before anything is sent to the headset
//   CodecError, JsonDecodingError, JsonEncodingError
//                                     the configuration codec's faults
//   async::CancellationError          the operation's task was cancelled
// and converts implicitly from each of them.
//
// Raising and inspecting:
//   throw Error(MoxellError::timeout("connect"));     // operations that "fail by throwing"
//   return std::unexpected(Error(NoActiveChannel())); // operations that return a Result<T>
//   catch (const Error& e) {
//     if (const MoxellError* m = e.as<MoxellError>()) ... m->kind() ...
//   }
// Always throw Error itself, never a bare record. Cancellation points of the runtime throw a bare
// async::CancellationError; code that turns exceptions into results uses fromCurrentException().
//
// description() is the generic diagnostic rendering of the held value (the case or record name
// with its payload, e.g. `timeout(operation: "connect")`, `NoActiveChannel()`,
// `CancellationError()`); DeviceState compares error states by it. message() is the English
// message, present only for MoxellError and NoActiveChannel. what() gives the message where there
// is one and the description otherwise.
//
// Error has no equality of its own; compare description() or the held values. A plain value:
// copy it freely between threads.

#include <exception>
#include <expected>
#include <iosfwd>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include "core/support/ChargingSettingsNotSupported.h"
#include "core/support/CodecError.h"
#include "core/support/ConfigModelMismatch.h"
#include "core/support/EmptyFirmwareImage.h"
#include "core/support/JsonDecodingError.h"
#include "core/support/JsonEncodingError.h"
#include "core/support/MoxellError.h"
#include "core/support/NoActiveChannel.h"
#include "core/support/TestSignalRequiresImpedanceOff.h"
#include "core/support/UnsupportedSampleRate.h"
#include "platform/async/CancellationError.h"

namespace moxell {

class Error : public std::exception {
 public:
  using Value = std::variant<MoxellError, UnsupportedSampleRate, ConfigModelMismatch,
                             NoActiveChannel, ChargingSettingsNotSupported, EmptyFirmwareImage,
                             TestSignalRequiresImpedanceOff, CodecError, JsonDecodingError,
                             JsonEncodingError, async::CancellationError>;

  template <class E>
    requires std::is_constructible_v<Value, E&&> &&
             (!std::is_same_v<std::remove_cvref_t<E>, Error>) &&
             (!std::is_same_v<std::remove_cvref_t<E>, Value>)
  Error(E&& error) : value_(std::forward<E>(error)), what_(renderWhat()) {}  // NOLINT: implicit

  // The error of the exception being handled, for use inside a catch block: an Error as it is, a
  // bare async::CancellationError or MoxellError wrapped. Any other exception is rethrown.
  static Error fromCurrentException();

  const Value& value() const { return value_; }

  // True when the held value is an E.
  template <class E>
  bool is() const {
    return std::holds_alternative<E>(value_);
  }
  // The held value when it is an E, else nullptr.
  template <class E>
  const E* as() const {
    return std::get_if<E>(&value_);
  }
  bool isCancellation() const { return is<async::CancellationError>(); }

  std::string description() const;
  std::optional<std::string> message() const;
  const char* what() const noexcept override { return what_.c_str(); }

  // Writes description() (test failure messages, logs).
  friend std::ostream& operator<<(std::ostream& os, const Error& e);

 private:
  std::string renderWhat() const;

  Value value_;
  std::string what_;
};

// The outcome of an operation that "returns a result value": its value, or the Error.
template <class T>
using Result = std::expected<T, Error>;

}  // namespace moxell
