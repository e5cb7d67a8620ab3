#pragma once

// SuiteFile: the text form of one preferences suite, and its atomic replacement on disk.
//
// A suite file is one JSON object whose members are the suite's entries: the member name is the
// key, the member value the entry's string. Only string members are entries; a member of any
// other type is nothing the preferences can give as a string and is dropped, and with it
// everything nested inside it, so that reading never builds deep structures from a hostile file.
//
// Reading is total: a missing, empty, malformed or non-object text reads as an empty suite, and
// never throws. Of two members with one name the later one counts.
//
// Writing produces a JSON object of the given entries (keys in byte order, two-space indent,
// UTF-8). Keys and values must be well-formed UTF-8: render() gives nothing otherwise, since JSON
// text cannot carry them.
//
// Thread safety: parse() and render() are pure. replaceAtomically() touches only the given path
// and a temporary file beside it; callers serialise writers of one path themselves.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace moxell::defaults {

using SuiteEntries = std::map<std::string, std::string, std::less<>>;

struct SuiteFile {
  // The entries of a suite file's text; empty for any text that is not a JSON object.
  static SuiteEntries parse(std::string_view text);

  // The file text of the given entries; absent when a key or a value is not valid UTF-8.
  static std::optional<std::string> render(const SuiteEntries& entries);

  // The whole content of `path`; absent when it cannot be read (missing, a directory, no access).
  static std::optional<std::string> read(const std::filesystem::path& path);

  // Replaces `path` with `text` so that a reader, or the file after a crash, shows either the old
  // content or the new one, never a part: the text goes to a temporary file in the same folder
  // (created with mode 0600, name starting with a dot so that it can never be a suite file), is
  // flushed to the disk, and is renamed over `path`; the folder is then flushed too. The folder
  // (and its parents, mode 0700) is created when missing. False when any step fails, in which case
  // `path` is as it was and the temporary file is gone.
  static bool replaceAtomically(const std::filesystem::path& path, std::string_view text);
};

}  // namespace moxell::defaults
