/*
 * Turns texts into quoted, escaped literals for error renderings; the list form quotes item by
 * item, so a comma inside an item stays distinct from a separator.
 */
#include "core/support/DebugText.h"

#include <cstdio>

#include "platform/text/Text.h"

namespace moxell::internal {

std::string debugQuoted(std::string_view s) {
  const std::string valid = text::repairedUtf8(s);
  std::string out;
  out.reserve(valid.size() + 2);
  out.push_back('"');
  for (const char c : valid) {
    // Where char is signed, a UTF-8 byte such as 0xC3 is negative and would pass the < 0x20 test
    // below; the cast keeps it at 195, so multi-byte characters are copied through unchanged.
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (byte < 0x20 || byte == 0x7F) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(byte));
          out += buf;
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace moxell::internal

namespace moxell::internal {

std::string debugQuotedList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out += ", ";
    out += debugQuoted(items[i]);
  }
  out += "]";
  return out;
}

}  // namespace moxell::internal
