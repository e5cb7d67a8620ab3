#pragma once

// TestSignalRequiresImpedanceOff: the session refuses a request before anything is sent to the headset:
// a test-signal stream while the configuration's impedance mode is not off.
//
// A record without fields and without a message of its own (moxell::Error::message() is absent
// for it); its description() is "TestSignalRequiresImpedanceOff()". It travels wrapped in moxell::Error.

#include <string>

namespace moxell {

class TestSignalRequiresImpedanceOff {
 public:
  TestSignalRequiresImpedanceOff() = default;

  std::string description() const { return "TestSignalRequiresImpedanceOff()"; }
};

}  // namespace moxell
