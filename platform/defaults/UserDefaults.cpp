#include "platform/defaults/UserDefaults.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <map>
#include <utility>
#include <vector>

#include "platform/defaults/SuiteFile.h"
#include "platform/defaults/SuiteLock.h"

namespace moxell::defaults {
namespace {

std::optional<std::filesystem::path> absoluteEnv(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value != '/') return std::nullopt;
  return std::filesystem::path(value);
}

std::optional<std::filesystem::path> homeFromUserDatabase() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/') {
    return std::nullopt;
  }
  return std::filesystem::path(found->pw_dir);
}

}  // namespace

UserDefaults::UserDefaults(std::string suiteName, std::filesystem::path path)
    : suiteName_(std::move(suiteName)), path_(std::move(path)) {}

bool UserDefaults::isAcceptableSuiteName(std::string_view name) {
  return !name.empty() && name.size() <= maxSuiteNameBytes && name.front() != '.' &&
         name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

std::string UserDefaults::standardSuiteName() {
  const std::string_view program = program_invocation_short_name;
  return isAcceptableSuiteName(program) ? std::string(program) : std::string("standard");
}

std::optional<std::filesystem::path> UserDefaults::preferencesFolder() {
  std::optional<std::filesystem::path> config = absoluteEnv("XDG_CONFIG_HOME");
  if (!config) {
    std::optional<std::filesystem::path> home = absoluteEnv("HOME");
    if (!home) home = homeFromUserDatabase();
    if (!home) return std::nullopt;
    config = *home / ".config";
  }
  return *config / "moxell" / "preferences";
}

std::shared_ptr<UserDefaults> UserDefaults::shared(std::string suiteName) {
  const std::optional<std::filesystem::path> folder = preferencesFolder();
  std::filesystem::path path = folder ? *folder / (suiteName + ".json") : std::filesystem::path();
  // Without a folder the suites cannot be files; they stay apart by name (a relative key can
  // never equal a file's absolute path).
  std::filesystem::path key = path.empty() ? std::filesystem::path(suiteName) : path;

  // One object per file for the life of the process: its mutex is the suite's process-wide lock.
  // Never destroyed: tasks of the shared runtime that save preferences may still run at exit,
  // while static objects are destroyed.
  static std::mutex* const registryMutex = new std::mutex;
  static auto* const registry = new std::map<std::filesystem::path, std::shared_ptr<UserDefaults>>;
  std::lock_guard lock(*registryMutex);
  auto& slot = (*registry)[key];
  if (!slot) slot.reset(new UserDefaults(std::move(suiteName), std::move(path)));
  return slot;
}

std::shared_ptr<UserDefaults> UserDefaults::suite(std::string_view suiteName) {
  if (!isAcceptableSuiteName(suiteName)) return nullptr;
  return shared(std::string(suiteName));
}

std::shared_ptr<UserDefaults> UserDefaults::standard() { return shared(standardSuiteName()); }

std::optional<std::string> UserDefaults::string(std::string_view key) const {
  if (path_.empty()) return std::nullopt;
  std::lock_guard lock(mutex_);
  const std::optional<std::string> text = SuiteFile::read(path_);
  if (!text) return std::nullopt;
  SuiteEntries entries = SuiteFile::parse(*text);
  const auto found = entries.find(key);
  if (found == entries.end()) return std::nullopt;
  return std::move(found->second);
}

bool UserDefaults::setString(std::string_view key, std::string_view value) {
  if (path_.empty()) return false;
  std::lock_guard lock(mutex_);
  const std::optional<SuiteLock> fileLock = SuiteLock::acquire(path_);
  if (!fileLock) return false;
  // The link is resolved under the lock, and the file it names is the one replaced, so that a
  // suite kept elsewhere through a link stays there and the link stays a link.
  const std::optional<std::filesystem::path> file = SuiteFile::resolveLinks(path_);
  if (!file) return false;

  std::error_code readError;
  const std::optional<std::string> old = SuiteFile::read(*file, readError);
  // A file that is there but cannot be read may hold any number of entries: writing would lose
  // them all.
  if (!old && readError != std::errc::no_such_file_or_directory) return false;
  SuiteEntries entries;
  bool keepAside = false;
  if (old) {
    std::optional<SuiteEntries> parsed = SuiteFile::parseObject(*old);
    keepAside = !parsed;
    if (parsed) entries = std::move(*parsed);
  }

  entries.insert_or_assign(std::string(key), std::string(value));
  const std::optional<std::string> text = SuiteFile::render(entries);
  if (!text) return false;
  // A file that is not a suite is kept beside the new one, never written over.
  if (keepAside && !SuiteFile::moveAside(*file, std::chrono::system_clock::now())) return false;
  return SuiteFile::replaceAtomically(*file, *text);
}

}  // namespace moxell::defaults
