#pragma once

// UserDefaultsConfigStore: remembers configurations across runs in the per-user preferences.
//
// Stored form: in the preferences suite chosen at creation, under the key equal to the headset's
// DeviceId value() text exactly (no prefix, no suffix; for the shipped transport the peripheral
// identifier's UUID text), a string holding ConfigCodec::toJson of the configuration. A host can
// therefore find a headset's entry under its identifier; entries under other keys are never read.
// platform/defaults/UserDefaults.h says where a suite lives and how it is written.
//
// Creation with a suite name opens that suite; a name the preferences refuse (empty, ".", "..",
// a leading dot, "/" or NUL, too long) falls back to the program's standard suite, without any
// report. The store holds no data of its own: its entries outlive it, and every store opened on
// the same suite sees them at once.
//
// load() gives absent when there is no entry, when the entry is not a string, and when the text
// fails ConfigCodec::fromJson in any way (the error is dropped and the entry stays as it is).
// save() writes nothing when the configuration cannot be encoded (a label that is not valid
// UTF-8) or the suite file cannot be written or read; nothing is reported. A suite file that
// exists but does not parse is kept beside the new one, never written over (UserDefaults.h).
//
// Thread safety: load() and save() may be called from any thread or task, concurrently, and from
// several processes on one suite. Saves for different headsets all land: the suite's process-wide
// mutex and a lock file beside the suite cover each read-modify-write of its file. Both block
// briefly on file input and output.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/support/ConfigStore.h"
#include "core/support/DeviceId.h"
#include "platform/defaults/UserDefaults.h"
#include "protocol/DeviceConfig.h"

namespace moxell {

class UserDefaultsConfigStore final : public ConfigStore {
 public:
  explicit UserDefaultsConfigStore(std::string_view suiteName);
  UserDefaultsConfigStore(const UserDefaultsConfigStore&) = delete;
  UserDefaultsConfigStore& operator=(const UserDefaultsConfigStore&) = delete;

  std::optional<DeviceConfig> load(const DeviceId& id) override;
  void save(const DeviceId& id, const DeviceConfig& config) override;

  // The suite in use: the one asked for, or the standard suite when that name was refused.
  const std::string& suiteName() const { return defaults_->suiteName(); }

 private:
  const std::shared_ptr<defaults::UserDefaults> defaults_;
};

}  // namespace moxell
