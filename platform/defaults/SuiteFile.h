#pragma once

// SuiteFile: the text form of one preferences suite, and the file operations of its writers.
//
// A suite file is one JSON object whose members are the suite's entries: the member name is the
// key, the member value the entry's string. Only string members are entries; a member of any
// other type is nothing the preferences can give as a string and is dropped, and with it
// everything nested inside it, so that reading never builds deep structures from a hostile file.
//
// Parsing never throws: parseObject() tells a text that is not a JSON object (empty, malformed,
// ill-formed UTF-8, an array or a scalar) apart from a suite; parse() reads such a text as an
// empty suite. Of two members with one name the later one counts.
//
// Writing produces a JSON object of the given entries (keys in byte order, two-space indent,
// UTF-8). Keys and values must be well-formed UTF-8: render() gives nothing otherwise, since JSON
// text cannot carry them.
//
// Thread safety: parseObject(), parse() and render() are pure. The file operations touch only
// the given path and names beside it; callers serialise writers of one path themselves (in one
// process with a mutex, across processes with SuiteLock).

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace moxell::defaults {

using SuiteEntries = std::map<std::string, std::string, std::less<>>;

struct SuiteFile {
  // The entries of a suite file's text; absent for any text that is not a JSON object.
  static std::optional<SuiteEntries> parseObject(std::string_view text);
  // The entries of a suite file's text; empty for any text that is not a JSON object.
  static SuiteEntries parse(std::string_view text);

  // The file text of the given entries; absent when a key or a value is not valid UTF-8.
  static std::optional<std::string> render(const SuiteEntries& entries);

  // The whole content of `path`; absent when it cannot be read (missing, a directory, no access).
  static std::optional<std::string> read(const std::filesystem::path& path);
  // As above; when absent, `error` says why (std::errc::no_such_file_or_directory when there is
  // no file), else it is cleared.
  static std::optional<std::string> read(const std::filesystem::path& path, std::error_code& error);

  // The file that `path` stands for: `path` itself unless it is a symbolic link, else the end of
  // its chain of links (a relative link is taken from the folder of the link), which need not
  // exist. Only the last component is followed; the folders on the way are left as written, as
  // the system resolves them on every use. Absent when a link cannot be read or the chain has
  // more than 40 links (a loop).
  static std::optional<std::filesystem::path> resolveLinks(const std::filesystem::path& path);

  // Moves the existing file `path` aside, to "<name>.corrupt-<time>" in its folder, where <name>
  // is the file's name and <time> is `when` in UTC as YYYYMMDDTHHMMSSZ; when that name is taken
  // it is followed by "-2", "-3" and so on, so no existing file is ever replaced. The name is cut
  // short (at a character boundary) where the whole would pass the file system's 255-byte limit.
  // Gives the new path; absent when the file could not be moved (missing, no access, or the file
  // system cannot rename without replacing), in which case it is as it was.
  static std::optional<std::filesystem::path> moveAside(const std::filesystem::path& path,
                                                        std::chrono::system_clock::time_point when);

  // Creates `folder` and its missing parents, each with mode 0700. False when a part of it cannot
  // be created or is not a folder.
  static bool createFolders(const std::filesystem::path& folder);

  // Replaces `path` with `text` so that a reader, or the file after a crash, shows either the old
  // content or the new one, never a part: the text goes to a temporary file in the same folder
  // (created with mode 0600, name starting with a dot so that it can never be a suite file), is
  // flushed to the disk, and is renamed over `path`; the folder is then flushed too. The folder
  // (and its parents, mode 0700) is created when missing. False when any step fails, in which case
  // `path` is as it was and the temporary file is gone.
  static bool replaceAtomically(const std::filesystem::path& path, std::string_view text);
};

}  // namespace moxell::defaults
