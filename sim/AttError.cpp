/*
 * Renders an ATT error code as readable text; the stream operator prints the string that
 * description builds.
 */
#include "sim/AttError.h"

#include <cstdio>
#include <ostream>

namespace moxell::sim {

std::string AttError::description() const {
  const char* name = "other";
  switch (code_) {
    case 0x01: name = "invalid handle"; break;
    case 0x02: name = "read not permitted"; break;
    case 0x03: name = "write not permitted"; break;
    case 0x06: name = "request not supported"; break;
    case 0x0D: name = "invalid attribute value length"; break;
    default: break;
  }
  // The longest name, that of 0x0D, makes 47 characters plus the terminator; snprintf would cut a
  // text that outgrew the buffer.
  char text[64];
  std::snprintf(text, sizeof text, "ATT error 0x%02X (%s)", static_cast<unsigned>(code_), name);
  return text;
}

std::ostream& operator<<(std::ostream& os, AttError e) { return os << e.description(); }

}  // namespace moxell::sim
