/*
 * Builds the channel rows block by block into one vector, so the order of the pushes is the stream
 * order. Electrode rows come from ChannelMetadata::electrode; the rest go through plainRow, which
 * leaves location and hardware unset. The flags only add or drop whole blocks, apart from
 * impedance, which is handed on to the electrode rows.
 */
#include "metadata/LslContractChannels.h"

#include <optional>
#include <utility>

#include "protocol/ChannelType.h"
#include "protocol/ChannelUnit.h"

namespace moxell {

namespace {

// The same text as the label of the streaming flag in the session's sample chunks; metadata does
// not depend on the session layer, so it is spelled here.
constexpr std::string_view kStreamingLabel = "Streaming";

ChannelMetadata plainRow(std::string label, std::string_view type, std::string_view unit) {
  return ChannelMetadata(std::move(label), std::string(type), std::string(unit), std::nullopt,
                         std::nullopt);
}

}  // namespace

std::vector<ChannelMetadata> lslContractChannels(std::span<const std::string> eegLabels,
                                                 bool hasAccel, bool hasGyro, bool impedance,
                                                 bool digitalInput) {
  std::vector<ChannelMetadata> rows;
  // Upper bound of the row count: two per label, plus 3 accel, 3 gyro, 1 digital and 3 fixed rows.
  // Eight labels with everything on fill all 26 places.
  rows.reserve(2 * eegLabels.size() + 10);
  for (const std::string& label : eegLabels) {
    rows.push_back(ChannelMetadata::electrode(label, impedance));
  }
  // A second pass keeps the contact rows together behind the electrode rows: labels A, B give A,
  // B, contact_A, contact_B.
  for (const std::string& label : eegLabels) {
    rows.push_back(
        plainRow(std::string(contactPrefix) + label, ChannelType::contact, ChannelUnit::value));
  }
  if (hasAccel) {
    for (const char* label : {"Accel_x", "Accel_y", "Accel_z"}) {
      rows.push_back(plainRow(label, ChannelType::accel, ChannelUnit::metersPerSecondSquared));
    }
  }
  if (hasGyro) {
    for (const char* label : {"Gyro_x", "Gyro_y", "Gyro_z"}) {
      rows.push_back(plainRow(label, ChannelType::gyro, ChannelUnit::degreesPerSecond));
    }
  }
  if (digitalInput) {
    rows.push_back(plainRow(std::string(digitalLabel), ChannelType::trig, ChannelUnit::value));
  }
  rows.push_back(plainRow("Sample", ChannelType::sample, ChannelUnit::value));
  rows.push_back(plainRow(std::string(kStreamingLabel), ChannelType::misc, ChannelUnit::value));
  rows.push_back(plainRow("Battery", ChannelType::battery, ChannelUnit::percent));
  return rows;
}

}  // namespace moxell
