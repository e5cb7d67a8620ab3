/*
 * Builds one electrode's record from two lookups keyed by its label, position and surface, plus
 * fixed maker, coupling and material texts.
 */
#include "metadata/ChannelMetadata.h"

#include "protocol/ChannelType.h"
#include "protocol/ChannelUnit.h"
#include "protocol/EegPositions.h"
#include "protocol/Electrodes.h"

namespace moxell {

// The record copies the label, so the view need only outlive this call; impedance affects nothing
// but the unit.
ChannelMetadata ChannelMetadata::electrode(std::string_view label, bool impedance) {
  return ChannelMetadata(
      std::string(label), std::string(ChannelType::eeg),
      std::string(impedance ? ChannelUnit::kiloohms : ChannelUnit::microvolts),
      EegPositions::find(label),
      ElectrodeHardware(std::string(Electrodes::manufacturer), std::string(Electrodes::coupling),
                        std::string(Electrodes::material), Electrodes::surface(label)));
}

}  // namespace moxell
