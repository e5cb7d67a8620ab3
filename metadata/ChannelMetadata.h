#pragma once

// ChannelMetadata: one channel of a stream description (label, type, unit, electrode position and
// electrode hardware).
//
// A plain value. In the channel lists the kit builds, type is a ChannelType text and unit a
// ChannelUnit text; a host may put any text there. location and hardware are absent for
// non-electrode channels; location is also absent for an electrode label the position table does
// not know.
//
// Equality: texts by canonical equivalence, location by Electrode equality (label and the three
// coordinates as numbers), hardware by its four texts; absent equals only absent.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "metadata/ElectrodeHardware.h"
#include "platform/text/Text.h"
#include "protocol/Electrode.h"

namespace moxell {

class ChannelMetadata {
 public:
  ChannelMetadata(std::string label, std::string type, std::string unit,
                  std::optional<Electrode> location, std::optional<ElectrodeHardware> hardware)
      : label_(std::move(label)),
        type_(std::move(type)),
        unit_(std::move(unit)),
        location_(std::move(location)),
        hardware_(std::move(hardware)) {}

  // The record of one EEG electrode: `label` unchanged, type "EEG", unit "kOhm" when `impedance`
  // else "microvolts", location EegPositions::find(label), hardware always present (the kit's
  // electrode maker, coupling and material, and Electrodes::surface(label)).
  static ChannelMetadata electrode(std::string_view label, bool impedance);

  const std::string& label() const { return label_; }
  const std::string& type() const { return type_; }
  const std::string& unit() const { return unit_; }
  const std::optional<Electrode>& location() const { return location_; }
  const std::optional<ElectrodeHardware>& hardware() const { return hardware_; }

  // The channel object of the stream document (see metadata/MetadataJson.h). Defined in
  // MetadataJson.cpp.
  std::string toJson() const;

  friend bool operator==(const ChannelMetadata& a, const ChannelMetadata& b) {
    return text::canonicallyEqual(a.label_, b.label_) &&
           text::canonicallyEqual(a.type_, b.type_) &&
           text::canonicallyEqual(a.unit_, b.unit_) && a.location_ == b.location_ &&
           a.hardware_ == b.hardware_;
  }

 private:
  std::string label_;
  std::string type_;
  std::string unit_;
  std::optional<Electrode> location_;
  std::optional<ElectrodeHardware> hardware_;
};

}  // namespace moxell
