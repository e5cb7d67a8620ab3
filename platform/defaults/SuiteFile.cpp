#include "platform/defaults/SuiteFile.h"

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <ctime>
#include <exception>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace moxell::defaults {
namespace {

using Json = nlohmann::json;

// Collects the string members of a top-level object and skips everything else without building
// it. The parser itself is not recursive, so nesting depth costs nothing here.
class EntriesCollector {
 public:
  std::optional<SuiteEntries> take() {
    if (!isObject_) return std::nullopt;
    return std::move(entries_);
  }

  bool null() { return scalar(); }
  bool boolean(bool) { return scalar(); }
  bool number_integer(Json::number_integer_t) { return scalar(); }
  bool number_unsigned(Json::number_unsigned_t) { return scalar(); }
  bool number_float(Json::number_float_t, const Json::string_t&) { return scalar(); }
  bool binary(Json::binary_t&) { return scalar(); }
  bool string(Json::string_t& value) {
    if (depth_ == 1) {
      entries_.insert_or_assign(std::move(key_), std::move(value));
      key_.clear();
    }
    return true;
  }
  bool start_object(std::size_t) {
    if (depth_ == 0) isObject_ = true;
    return open();
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(); }
  bool end_array() { return close(); }
  bool key(Json::string_t& name) {
    if (depth_ == 1) key_ = std::move(name);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

 private:
  // A member that is not a string replaces an earlier string member of the same name: the later
  // member counts, and it is not an entry.
  bool scalar() {
    if (depth_ == 1) dropPendingKey();
    return true;
  }
  bool open() {
    if (depth_ == 1) dropPendingKey();
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }
  void dropPendingKey() {
    entries_.erase(key_);
    key_.clear();
  }

  std::size_t depth_ = 0;
  bool isObject_ = false;
  std::string key_;
  SuiteEntries entries_;
};

bool writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

void syncFolder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  // The rename has happened; a folder that cannot be flushed only weakens durability, not the
  // all-or-nothing replacement, so the outcome does not depend on it.
  (void)::fsync(fd);
  ::close(fd);
}

// "YYYYMMDDTHHMMSSZ" for `when` in UTC.
std::string utcStamp(std::chrono::system_clock::time_point when) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm utc{};
  char text[32] = {};
  if (::gmtime_r(&seconds, &utc) == nullptr ||
      std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc) == 0) {
    return "unknown-time";
  }
  return text;
}

// The first `bytes` bytes of `name`, shortened further so as not to end inside a UTF-8 sequence.
std::string_view cutAtCharacter(std::string_view name, std::size_t bytes) {
  if (bytes >= name.size()) return name;
  while (bytes > 0 && (static_cast<unsigned char>(name[bytes]) & 0xC0) == 0x80) --bytes;
  return name.substr(0, bytes);
}

}  // namespace

std::optional<SuiteEntries> SuiteFile::parseObject(std::string_view text) {
  EntriesCollector collector;
  try {
    if (!Json::sax_parse(text.begin(), text.end(), &collector)) return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return collector.take();
}

SuiteEntries SuiteFile::parse(std::string_view text) {
  return parseObject(text).value_or(SuiteEntries{});
}

std::optional<std::string> SuiteFile::render(const SuiteEntries& entries) {
  Json object = Json::object();
  for (const auto& [key, value] : entries) object[key] = value;
  try {
    std::string text = object.dump(2, ' ', false, Json::error_handler_t::strict);
    text.push_back('\n');
    return text;
  } catch (const Json::exception&) {
    return std::nullopt;  // a key or value that is not valid UTF-8
  }
}

std::optional<std::string> SuiteFile::read(const std::filesystem::path& path) {
  std::error_code ignored;
  return read(path, ignored);
}

std::optional<std::string> SuiteFile::read(const std::filesystem::path& path,
                                           std::error_code& error) {
  error.clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error.assign(errno, std::generic_category());
    return std::nullopt;
  }
  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      error.assign(errno, std::generic_category());
      ::close(fd);
      return std::nullopt;
    }
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return text;
}

std::optional<std::filesystem::path> SuiteFile::resolveLinks(const std::filesystem::path& path) {
  // The system's own limit on links followed in one lookup.
  constexpr int kMaxLinks = 40;
  std::filesystem::path current = path;
  for (int followed = 0; followed <= kMaxLinks; ++followed) {
    struct stat info {};
    if (::lstat(current.c_str(), &info) != 0) {
      // Nothing there (yet): a write creates the file at the end of the chain.
      if (errno == ENOENT) return current;
      return std::nullopt;
    }
    if (!S_ISLNK(info.st_mode)) return current;
    std::error_code error;
    std::filesystem::path target = std::filesystem::read_symlink(current, error);
    if (error) return std::nullopt;
    current = target.is_absolute() ? std::move(target) : current.parent_path() / target;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> SuiteFile::moveAside(
    const std::filesystem::path& path, std::chrono::system_clock::time_point when) {
  // Enough tries for any number of moves within one second that is not an attack; beyond them
  // the file stays where it is.
  constexpr int kMaxTries = 1000;
  const std::string suffix = ".corrupt-" + utcStamp(when);
  const std::size_t counterBytes = 1 + std::to_string(kMaxTries).size();  // "-1000"
  const std::size_t room = NAME_MAX - suffix.size() - counterBytes;
  const std::string fileName = path.filename().string();
  const std::string base = std::string(cutAtCharacter(fileName, room)) + suffix;

  for (int attempt = 1; attempt <= kMaxTries; ++attempt) {
    const std::filesystem::path aside =
        path.parent_path() / (attempt == 1 ? base : base + "-" + std::to_string(attempt));
    // Never replaces a file: a taken name answers EEXIST and the next name is tried.
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
      return aside;
    }
    if (errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

bool SuiteFile::createFolders(const std::filesystem::path& folder) {
  std::filesystem::path prefix;
  for (const auto& part : folder) {
    prefix /= part;
    if (::mkdir(prefix.c_str(), 0700) == 0) continue;
    // An existing folder may still answer EACCES or EROFS on some file systems.
    struct stat info {};
    if (::stat(prefix.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
  }
  return true;
}

bool SuiteFile::replaceAtomically(const std::filesystem::path& path, std::string_view text) {
  const std::filesystem::path folder = path.parent_path();
  if (folder.empty() || !createFolders(folder)) return false;

  // Built by appending: g++ 12 at -O3 reports a false -Wrestrict overlap for a literal
  // prepended to a temporary string ("." + name).
  std::string hidden = ".";
  hidden += path.filename().string();
  hidden += ".XXXXXX";
  std::string temporary = (folder / hidden).string();
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = writeAll(fd, text) && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  ok = ok && ::rename(temporary.c_str(), path.c_str()) == 0;
  if (!ok) {
    ::unlink(temporary.c_str());
    return false;
  }
  syncFolder(folder);
  return true;
}

}  // namespace moxell::defaults
