#pragma once

// EmptyFirmwareImage: the session refuses a request before anything is sent to the headset:
// updateFirmware with an empty image.
//
// A record without fields and without a message of its own (moxell::Error::message() is absent
// for it); its description() is "EmptyFirmwareImage()". It travels wrapped in moxell::Error.

#include <string>

namespace moxell {

class EmptyFirmwareImage {
 public:
  EmptyFirmwareImage() = default;

  std::string description() const { return "EmptyFirmwareImage()"; }
};

}  // namespace moxell
