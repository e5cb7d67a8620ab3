/*
 * Guards the two accessors that share one stored text and renders a decoding error as its case
 * name with a quoted payload.
 */
#include "core/support/JsonDecodingError.h"

#include "core/support/DebugText.h"
#include "platform/Precondition.h"

namespace moxell {

const std::string& JsonDecodingError::key() const {
  MOXELL_PRECONDITION(kind_ == Kind::keyNotFound, "JsonDecodingError::key of another case");
  return subject_;
}

const std::string& JsonDecodingError::type() const {
  MOXELL_PRECONDITION(kind_ == Kind::valueNotFound || kind_ == Kind::typeMismatch,
                      "JsonDecodingError::type of a case without a type");
  return subject_;
}

std::string JsonDecodingError::description() const {
  // The ending shared by the four cases that carry a coding path, closing parenthesis included, so
  // each of them adds only its name and opening. syntaxError has no path and builds its whole text
  // itself.
  const std::string tail = "codingPath: " + internal::debugQuotedList(codingPath_) +
                           ", debugDescription: " + internal::debugQuoted(debugDescription_) + ")";
  switch (kind_) {
    case Kind::syntaxError:
      return "syntaxError(debugDescription: " + internal::debugQuoted(debugDescription_) + ")";
    case Kind::keyNotFound: return "keyNotFound(key: " + internal::debugQuoted(subject_) + ", " + tail;
    case Kind::valueNotFound:
      return "valueNotFound(type: " + internal::debugQuoted(subject_) + ", " + tail;
    case Kind::typeMismatch:
      return "typeMismatch(type: " + internal::debugQuoted(subject_) + ", " + tail;
    case Kind::dataCorrupted: return "dataCorrupted(" + tail;
  }
  // Reached only if kind_ holds none of the enumerators, since every case above returns.
  return {};
}

}  // namespace moxell
