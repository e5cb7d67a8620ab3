#pragma once

// Equality of the texts held by the stream-description records: canonical equivalence
// (text::canonicallyEqual), lifted to optional texts and sequences of texts. Internal to
// metadata/.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "platform/text/Text.h"

namespace moxell::detail {

// Both absent, or both present and canonically equal.
inline bool textEqual(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a.has_value() || text::canonicallyEqual(*a, *b);
}

// Same length and canonically equal element by element.
inline bool textEqual(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!text::canonicallyEqual(a[i], b[i])) return false;
  }
  return true;
}

}  // namespace moxell::detail
