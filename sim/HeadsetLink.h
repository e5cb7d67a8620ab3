#pragma once

// HeadsetLink: the link side that a HeadsetModel pushes its notifications to (a simulated
// connection, a simulated central's peripheral link).
//
// Contract for implementers: onNotification is called on the thread that caused the
// notification (a test control, a request handled by the model, a timer of the model's own
// behaviour), never while the model holds its mutex, one call at a time per model and in the
// order the headset sent the values. It must not block. It may call the model back.

#include <string>

#include "protocol/Bytes.h"

namespace moxell::sim {

class HeadsetLink {
 public:
  virtual ~HeadsetLink() = default;

  // A notification of `characteristic` (GattUuids text) carrying `value`.
  virtual void onNotification(const std::string& characteristic, Bytes value) = 0;

 protected:
  HeadsetLink() = default;
  HeadsetLink(const HeadsetLink&) = default;
  HeadsetLink& operator=(const HeadsetLink&) = default;
};

}  // namespace moxell::sim
