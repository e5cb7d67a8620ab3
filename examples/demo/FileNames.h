#pragma once

// FileNames: the file-system-safe base name under which the demo writes a headset's files.
//
// safeFileName(name): every byte of `name` that is an ASCII letter, digit, '-' or '_' is kept;
// every other byte (space, '/', '\\', '.', control and non-ASCII bytes) becomes '_'. So the result
// never holds a path separator, never starts with a dot (no hidden file, no "." or ".."), and is
// the same for the same name. An empty name gives "headset". "MX VARIO 0001" -> "MX_VARIO_0001".
//
// FileNames::claim(name): safeFileName(name), made unique among the names this object handed
// out before by appending "_2", "_3", ... so that two headsets whose names differ only in
// replaced bytes never write over each other's files. Not thread-safe: one owner.

#include <set>
#include <string>
#include <string_view>

namespace moxell::demo {

std::string safeFileName(std::string_view name);

class FileNames {
 public:
  std::string claim(std::string_view name);

 private:
  std::set<std::string> taken_;
};

}  // namespace moxell::demo
