#pragma once

// streamMetadata(session, ...): the StreamMetadata of a device session's stream as the session
// is configured at the moment of the call: device identity, sample rate, reference and ground,
// cap, montage template, the vendor block and the version table. The host passes the channel
// list it publishes (for example lslContractChannels), the output mode it streams with, and the
// versions of its own software, and writes the result with StreamMetadata::toJson().
//
//   StreamMetadata m = streamMetadata(*session, lslContractChannels(...), OutputMode::normal,
//                                     OrderedMap<std::string>{{"myapp", "2.1"}});
//
// - channels: the result's channels, unchanged (also when they do not match the configuration);
//   locationSource is Electrodes::locationSource when one of them has a location, else absent.
// - samplingRate and the montage's srate are the configuration's deviceSrate(), the rate the
//   headset really runs at.
// - serialNumber, firmwareVersion and hardwareVersion come from the session's Device
//   Information, trimmed of the scalars up to U+0020 at both ends; absent when there is no
//   information yet or nothing is left.
// - versions: `software`, then the keyed writes "moxell_kit" = MoxellKitInfo::version and
//   "contract" = StreamMetadata::contractVersion: a host entry with either key keeps its
//   position and takes the kit's value; otherwise the two follow the host's entries.
//
// Synchronous, never waits for the headset, works in every session state and cannot fail. Any
// thread, also while the session streams or is brought up: it copies the configuration, the
// Device Information and the hardware revision one after the other (not as one snapshot).

#include <span>
#include <string>
#include <string_view>

#include "core/session/DeviceSession.h"
#include "metadata/ChannelMetadata.h"
#include "metadata/OrderedMap.h"
#include "metadata/StreamMetadata.h"
#include "protocol/OutputMode.h"

namespace moxell {

// The key of the kit's own entry in the version table.
inline constexpr std::string_view kitVersionKey = "moxell_kit";

StreamMetadata streamMetadata(const DeviceSession& session,
                              std::span<const ChannelMetadata> channels, OutputMode outputMode,
                              const OrderedMap<std::string>& software);

}  // namespace moxell
