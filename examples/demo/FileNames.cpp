/*
 * Gives each headset name a distinct file base name: claim() cleans the name first, then tries
 * numbered variants against the set of names already handed out.
 */
#include "examples/demo/FileNames.h"

namespace moxell::demo {

namespace {

bool kept(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

}  // namespace

std::string safeFileName(std::string_view name) {
  if (name.empty()) return "headset";
  std::string out(name);
  for (char& c : out) {
    if (!kept(c)) c = '_';
  }
  return out;
}

std::string FileNames::claim(std::string_view name) {
  const std::string base = safeFileName(name);
  std::string candidate = base;
  // Claiming "a b" and then "a/b" gives "a_b" and "a_b_2".
  for (int n = 2; taken_.contains(candidate); ++n) candidate = base + "_" + std::to_string(n);
  taken_.insert(candidate);
  return candidate;
}

}  // namespace moxell::demo
