#pragma once

// NoActiveChannel: configure and stream start refuse a configuration in which no channel is
// active, before anything is sent to the headset.
//
// The one refusal record with a message: errorDescription() is
// "config has no active channel: a stream without EEG data cannot be decoded". Its description()
// is "NoActiveChannel()". It travels wrapped in moxell::Error.

#include <string>

namespace moxell {

class NoActiveChannel {
 public:
  NoActiveChannel() = default;

  std::string errorDescription() const {
    return "config has no active channel: a stream without EEG data cannot be decoded";
  }
  std::string description() const { return "NoActiveChannel()"; }
};

}  // namespace moxell
