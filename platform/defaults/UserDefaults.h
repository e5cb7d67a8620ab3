#pragma once

// UserDefaults: one suite of the per-user preferences, kept as a JSON file.
//
// Location: the suite "<name>" lives in "<config>/moxell/preferences/<name>.json", where
// <config> is $XDG_CONFIG_HOME when it is set to an absolute path, else "$HOME/.config" (with
// HOME, when unset, taken from the user database). The location is resolved when the suite is
// opened; the file and its folders are created on the first write (folders mode 0700, file
// mode 0600). The file holds one JSON object: each member is an entry whose value is a string
// (SuiteFile.h describes the text form).
//
// Suite names: a name that could leave the preferences folder or clash with the temporary files
// of a write is refused, as the platform refuses a suite it will not open: the empty name, "."
// and "..", a name containing "/" or NUL, a name starting with "." and a name longer than
// maxSuiteNameBytes (so that the file and its temporary name fit the file system's name limit).
// suite() gives nullptr for such a name; callers fall back to standard().
//
// The standard suite is the program's own: it is named after the program (the base name of the
// command that started the process, as the C library keeps it, e.g. "demo" for ./build/demo).
// When that name is itself refused (a program named ".hidden"), it is "standard".
//
// Sharing: every suite() call for one file within a process gives the same object, so all
// stores opened on a suite share its entries. Every read goes to the file, so entries that
// another process wrote are seen on the next read. Each write is a read-modify-write of the
// whole file, made under the object's mutex and, across processes, under the suite's SuiteLock
// (an flock lock on ".<name>.json.lock" beside the file): concurrent writers, in one process or
// in several, never lose each other's entries. Reads take no lock, since a write replaces the
// file whole by a rename.
//
// A suite file that is a symbolic link is written through: the file at the end of its chain of
// links is the one replaced (and created, when the link dangles), and the links stay as they are.
// A chain with more than 40 links is not written.
//
// A file that is there but cannot be used is never written over. One that is not a JSON object
// (cut short, malformed, not UTF-8, empty, an array or a scalar) reads as an empty suite; the
// next write first moves it aside, in its own folder, to "<file name>.corrupt-<UTC time>"
// (SuiteFile::moveAside gives the exact form; a taken name is never replaced), and then writes a
// file holding only the new entry. One that cannot be read (no permission, a folder) reads as an
// empty suite and is not written at all.
//
// Failures are not reported, as with the platform's preferences: a write that cannot be made (no
// home folder, read-only disk, a file that cannot be read or moved aside, a key or value that is
// not valid UTF-8 and so cannot be JSON text) leaves the file as it was and answers false.
//
// Thread safety: every member may be called from any thread, concurrently. Calls block on file
// input and output, briefly, and a write waits for writes of the same suite by other threads and
// processes; they never wait for anything else.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace moxell::defaults {

class UserDefaults {
 public:
  // Longest suite name accepted, in bytes: ".<name>.json.XXXXXX" must fit in 255 bytes (the name
  // of a file moved aside is cut short where it would not).
  static constexpr std::size_t maxSuiteNameBytes = 242;

  // The suite of that name; nullptr when the name is refused.
  static std::shared_ptr<UserDefaults> suite(std::string_view suiteName);
  // The program's standard suite. Never nullptr; when no configuration folder can be found at
  // all, its reads give nothing and its writes answer false.
  static std::shared_ptr<UserDefaults> standard();

  // Whether suite() accepts the name.
  static bool isAcceptableSuiteName(std::string_view suiteName);
  // The name of the standard suite (see above).
  static std::string standardSuiteName();
  // "<config>/moxell/preferences" for the current environment; absent when neither
  // XDG_CONFIG_HOME, HOME nor the user database names a usable folder.
  static std::optional<std::filesystem::path> preferencesFolder();

  UserDefaults(const UserDefaults&) = delete;
  UserDefaults& operator=(const UserDefaults&) = delete;

  const std::string& suiteName() const { return suiteName_; }
  // The suite's file; empty when no configuration folder was found.
  const std::filesystem::path& path() const { return path_; }

  // The string stored under `key` (exactly these bytes); absent when there is no entry or its
  // value is not a string.
  std::optional<std::string> string(std::string_view key) const;

  // Stores `value` under `key`, replacing any earlier entry, and writes the suite file at once
  // (atomically). True when the file now holds the entry. Blocks while another process writes
  // the suite.
  bool setString(std::string_view key, std::string_view value);

 private:
  UserDefaults(std::string suiteName, std::filesystem::path path);
  static std::shared_ptr<UserDefaults> shared(std::string suiteName);

  const std::string suiteName_;
  const std::filesystem::path path_;
  mutable std::mutex mutex_;  // held for each whole file operation, and taken before the SuiteLock
};

}  // namespace moxell::defaults
