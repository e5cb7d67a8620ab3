#pragma once

// A fresh temporary folder set as $XDG_CONFIG_HOME for the lifetime of the object, so that tests
// of the preferences never touch the real home folder. Removed, with the variable, on destruction.
// One at a time per process (it sets a process-wide variable).

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace moxell::testing {

class TemporaryConfigHome {
 public:
  explicit TemporaryConfigHome(std::string_view prefix) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / (std::string(prefix) + ".XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed for " << pattern;
    path_ = pattern;
    if (::setenv("XDG_CONFIG_HOME", path_.c_str(), 1) != 0) ADD_FAILURE() << "setenv failed";
  }
  TemporaryConfigHome(const TemporaryConfigHome&) = delete;
  TemporaryConfigHome& operator=(const TemporaryConfigHome&) = delete;
  ~TemporaryConfigHome() {
    ::unsetenv("XDG_CONFIG_HOME");
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace moxell::testing
