/*
 * Renders the one encoding error as text, passing the refused value, its path and the explanation
 * through the debug quoting helpers.
 */
#include "core/support/JsonEncodingError.h"

#include "core/support/DebugText.h"

namespace moxell {

std::string JsonEncodingError::description() const {
  return "invalidValue(value: " + internal::debugQuoted(value_) +
         ", codingPath: " + internal::debugQuotedList(codingPath_) +
         ", debugDescription: " + internal::debugQuoted(debugDescription_) + ")";
}

}  // namespace moxell
