#pragma once

// Helpers for the generic diagnostic rendering of the kit's error values (description()).
//
// A rendering names the case or record and lists its payload as `label: value`; texts appear as
// quoted literals so that two renderings are equal exactly when the payloads are:
// `timeout(operation: "connect")`, `gattError(status: -1, operation: "read")`.

#include <string>
#include <string_view>
#include <vector>

namespace moxell::internal {

// `s` in double quotes, with `"` and `\` escaped, \n \r \t \0 written as such and every other
// control character (C0, DEL) as \u{hex}; ill-formed UTF-8 is read as U+FFFD first, as the kit's
// text equality reads it.
std::string debugQuoted(std::string_view s);

// A list of texts as `["a", "b"]`, each quoted by debugQuoted; `[]` when empty.
std::string debugQuotedList(const std::vector<std::string>& items);

}  // namespace moxell::internal
