/*
 * Passes configurations through ConfigCodec as JSON text, with a preferences suite as the storage.
 * Failures end quietly: load() gives absent and save() returns.
 */
#include "core/config/UserDefaultsConfigStore.h"

#include <utility>

#include "core/config/ConfigCodec.h"

namespace moxell {
namespace {

std::shared_ptr<defaults::UserDefaults> openSuite(std::string_view suiteName) {
  std::shared_ptr<defaults::UserDefaults> suite = defaults::UserDefaults::suite(suiteName);
  // Null means the name was refused; it must be replaced here because load() and save()
  // dereference defaults_ without testing it.
  return suite ? std::move(suite) : defaults::UserDefaults::standard();
}

}  // namespace

UserDefaultsConfigStore::UserDefaultsConfigStore(std::string_view suiteName)
    : defaults_(openSuite(suiteName)) {}

std::optional<DeviceConfig> UserDefaultsConfigStore::load(const DeviceId& id) {
  const std::optional<std::string> text = defaults_->string(id.value());
  if (!text) return std::nullopt;
  Result<DeviceConfig> config = ConfigCodec::fromJson(*text);
  if (!config) return std::nullopt;
  return std::move(*config);
}

void UserDefaultsConfigStore::save(const DeviceId& id, const DeviceConfig& config) {
  const Result<std::string> text = ConfigCodec::toJson(config);
  // Encoding comes before the write, so a failure here leaves the earlier entry untouched.
  if (!text) return;
  // A write that cannot be made is not reported, as with the platform's preferences.
  (void)defaults_->setString(id.value(), *text);
}

}  // namespace moxell
