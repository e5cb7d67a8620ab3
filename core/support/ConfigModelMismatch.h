#pragma once

// ConfigModelMismatch: configure refuses a configuration made for another model than the
// session's, before anything is sent to the headset.
//
// Hosts read its fields; only the kit builds it (internal::makeConfigModelMismatch). No message
// of its own (moxell::Error::message() is absent for it); description() renders
// `ConfigModelMismatch(expected: zenta, got: piko)` with the models' case names. It travels
// wrapped in moxell::Error.

#include <string>

#include "protocol/DeviceModel.h"

namespace moxell {

class ConfigModelMismatch;

namespace internal {
ConfigModelMismatch makeConfigModelMismatch(DeviceModel expected, DeviceModel got);
}  // namespace internal

class ConfigModelMismatch {
 public:
  // The session's model.
  DeviceModel expected() const { return expected_; }
  // The model of the offered configuration.
  DeviceModel got() const { return got_; }

  std::string description() const;

 private:
  friend ConfigModelMismatch internal::makeConfigModelMismatch(DeviceModel, DeviceModel);
  ConfigModelMismatch(DeviceModel expected, DeviceModel got) : expected_(expected), got_(got) {}

  DeviceModel expected_;
  DeviceModel got_;
};

namespace internal {
inline ConfigModelMismatch makeConfigModelMismatch(DeviceModel expected, DeviceModel got) {
  return ConfigModelMismatch(expected, got);
}
}  // namespace internal

}  // namespace moxell
