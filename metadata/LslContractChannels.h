#pragma once

// The channel list of the stream contract (version StreamMetadata::contractVersion): every
// channel, in stream order, that a host publishes when it passes a headset's sample stream on to
// other software. The host passes the result to the session's stream description; the kit itself
// does not call it.
//
// Rows, in this order (n = eegLabels.size()):
//   n electrode rows     ChannelMetadata::electrode(label, impedance), labels in the given order
//   n contact rows       "contact_" + label, "CONTACT", "value", no location, no hardware
//   3 rows if hasAccel   "Accel_x", "Accel_y", "Accel_z", "ACCEL", "m/s2"
//   3 rows if hasGyro    "Gyro_x", "Gyro_y", "Gyro_z", "GYRO", "deg/s"
//   1 row if digitalInput "Digital", "TRIG", "value"
//   always               "Sample" ("SAMPLE"), "Streaming" ("MISC"), "Battery" ("BATTERY", "pct"),
//                        the first two in unit "value"
// Only the electrode rows have a location and hardware. Labels are taken as given (a repeated
// label gives repeated rows). Pure; cannot fail; any thread.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "metadata/ChannelMetadata.h"

namespace moxell {

// Prefix of the per-electrode contact channels.
inline constexpr std::string_view contactPrefix = "contact_";
// Label of the digital-input channel.
inline constexpr std::string_view digitalLabel = "Digital";

std::vector<ChannelMetadata> lslContractChannels(std::span<const std::string> eegLabels,
                                                 bool hasAccel, bool hasGyro, bool impedance,
                                                 bool digitalInput);

}  // namespace moxell
