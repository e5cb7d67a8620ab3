/*
 * Sorts a channel label into pad or pin electrodes by comparing lower-cased texts.
 */
#include "protocol/Electrodes.h"

#include <utility>

#include "platform/text/Text.h"

namespace moxell::Electrodes {

std::string surface(std::string_view label) {
  // Built once, on the first call, from exactly two entries; a third pad channel would also need a
  // comparison below.
  static const std::pair<std::string, std::string> pads = {text::lowercased(padChannels[0]),
                                                           text::lowercased(padChannels[1])};
  const std::string lowered = text::lowercased(label);
  if (text::canonicallyEqual(lowered, pads.first) || text::canonicallyEqual(lowered, pads.second)) {
    return "Pad";
  }
  return "Pins";
}

}  // namespace moxell::Electrodes
