#include "platform/defaults/SuiteFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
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
  SuiteEntries take() { return isObject_ ? std::move(entries_) : SuiteEntries{}; }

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

// Creates `folder` and its missing parents, private to the user.
bool makeFolders(const std::filesystem::path& folder) {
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

void syncFolder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  // The rename has happened; a folder that cannot be flushed only weakens durability, not the
  // all-or-nothing replacement, so the outcome does not depend on it.
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

SuiteEntries SuiteFile::parse(std::string_view text) {
  EntriesCollector collector;
  try {
    if (!Json::sax_parse(text.begin(), text.end(), &collector)) return {};
  } catch (const std::exception&) {
    return {};
  }
  return collector.take();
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
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return text;
}

bool SuiteFile::replaceAtomically(const std::filesystem::path& path, std::string_view text) {
  const std::filesystem::path folder = path.parent_path();
  if (folder.empty() || !makeFolders(folder)) return false;

  std::string temporary = (folder / ("." + path.filename().string() + ".XXXXXX")).string();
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
