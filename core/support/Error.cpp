/*
 * Turns the exception in flight into an Error and renders the held value as text. The constructor
 * stores the result of renderWhat(), so what() only returns a ready string.
 */
#include "core/support/Error.h"

#include <ostream>

namespace moxell {

Error Error::fromCurrentException() {
  try {
    // Rethrows the exception being handled so that the clauses below can sort it by type; with
    // none in flight this ends in std::terminate.
    throw;
  } catch (const Error& e) {
    return e;
  } catch (const async::CancellationError& e) {
    return Error(e);
  } catch (const MoxellError& e) {
    return Error(e);
  }
}

std::string Error::description() const {
  return std::visit(
      [](const auto& e) -> std::string {
        if constexpr (std::is_same_v<std::decay_t<decltype(e)>, async::CancellationError>) {
          return "CancellationError()";
        } else {
          return e.description();
        }
      },
      value_);
}

std::optional<std::string> Error::message() const {
  if (const MoxellError* e = as<MoxellError>()) return e->errorDescription();
  if (const NoActiveChannel* e = as<NoActiveChannel>()) return e->errorDescription();
  return std::nullopt;
}

std::ostream& operator<<(std::ostream& os, const Error& e) { return os << e.description(); }

// Runs inside the constructor, which works because value_ is declared, and so initialised, before
// what_.
std::string Error::renderWhat() const {
  std::optional<std::string> m = message();
  return m ? std::move(*m) : description();
}

}  // namespace moxell
