#pragma once

// One electrode position of the 10-05 system (see protocol/EegPositions.h for the table).
//
// Coordinates are millimetres in the head frame of the standard_1005 montage: x positive towards
// the right preauricular point, y positive towards the nasion, z positive upwards (towards the
// vertex).
//
// Equality: the labels are canonically equivalent texts and x, y and z are each equal as numbers
// (so 0.0f equals -0.0f, and a NaN coordinate equals nothing).

#include <string>
#include <utility>

#include "platform/text/Text.h"

namespace moxell {

class Electrode {
 public:
  Electrode(std::string channel, float x, float y, float z)
      : channel_(std::move(channel)), x_(x), y_(y), z_(z) {}

  // The electrode label as spelled in the table ("Cz", "AFF1h").
  const std::string& channel() const { return channel_; }
  float x() const { return x_; }
  float y() const { return y_; }
  float z() const { return z_; }

  friend bool operator==(const Electrode& a, const Electrode& b) {
    return a.x_ == b.x_ && a.y_ == b.y_ && a.z_ == b.z_ &&
           text::canonicallyEqual(a.channel_, b.channel_);
  }

 private:
  std::string channel_;
  float x_;
  float y_;
  float z_;
};

}  // namespace moxell
