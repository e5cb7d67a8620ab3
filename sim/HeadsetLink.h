#pragma once

// HeadsetLink: the link side that a HeadsetModel pushes its notifications to (a simulated
// connection, a simulated central's peripheral link).
//
// Contract for implementers: onNotification and onHeadsetDisconnect are called on the thread
// that caused them (a test control, a request handled by the model, a timer of the model's own
// behaviour), never while the model holds its mutex, one call at a time per model and in the
// order the headset sent them. They must not block. They may call the model back.

#include <string>

#include "protocol/Bytes.h"

namespace moxell::sim {

class HeadsetLink {
 public:
  virtual ~HeadsetLink() = default;

  // A notification of `characteristic` (GattUuids text) carrying `value`.
  virtual void onNotification(const std::string& characteristic, Bytes value) = 0;

  // The headset ends the link (it restarts, or a test asked it to drop the link): the link goes
  // down as after a supervision time-out, with `reason`. Called under the same rules as
  // onNotification and in order with the notifications sent before it. Default: nothing (a link
  // that cannot be dropped from the headset's side).
  virtual void onHeadsetDisconnect(const std::string& reason) { (void)reason; }

 protected:
  HeadsetLink() = default;
  HeadsetLink(const HeadsetLink&) = default;
  HeadsetLink& operator=(const HeadsetLink&) = default;
};

}  // namespace moxell::sim
