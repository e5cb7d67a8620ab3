/*
 * Renders a progress event as text, adding the byte counts only while transferring; stream output
 * reuses that text.
 */
#include "core/support/OtaProgress.h"

#include <ostream>

namespace moxell {

std::string OtaProgress::description() const {
  switch (kind_) {
    case Kind::transferring:
      return "transferring(sentBytes: " + std::to_string(sentBytes_) +
             ", totalBytes: " + std::to_string(totalBytes_) + ")";
    case Kind::requesting: return "requesting";
    case Kind::finalizing: return "finalizing";
    case Kind::done: return "done";
  }
  // Each enumerator returns above, so only an out-of-range kind_ yields this empty string.
  return {};
}

std::ostream& operator<<(std::ostream& os, const OtaProgress& p) { return os << p.description(); }

}  // namespace moxell
