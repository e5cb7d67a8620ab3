#pragma once

// ConfigCodec: a DeviceConfig as JSON text and back; the stored form of a remembered
// configuration (one such text per headset in the preferences store) and available to hosts for
// configurations of their own. No state, no instances.
//
// The document (ConfigDto.h has the full rules): one compact UTF-8 JSON object with the members
// "model", "channels", "gain", "bias", "active", "srate" and "impedanceMode", written in that
// order, e.g. for the default ZENTA configuration
//   {"model":"ZENTA","channels":["O1","O2","Fp2","Fp1"],"gain":[8,8,8,8],
//    "bias":[true,true,true,true],"active":[true,true,true,true],"srate":250,
//    "impedanceMode":"OFF"}
// Reading accepts any member order and ignores unknown members, takes the model's own labels
// when "channels" is absent, null or of another length, and reads a Boolean "impedanceMode" (the
// older form) as HZ_7_8 for true and OFF for false.
//
// Errors, as the Error of the Result:
//   toJson:   JsonEncodingError when a label is not valid UTF-8 (configurations the kit builds
//             from its own tables never are).
//   fromJson: JsonDecodingError for a text that is not a JSON object of the right shape
//             (syntaxError, keyNotFound, valueNotFound, typeMismatch, or dataCorrupted with
//             `unknown impedanceMode "<text>"`), checked first; then CodecError for the first
//             broken limit in the order unknownModel, unsupportedSampleRate (the kit's rates
//             250, 500, 1000, 2000; a hardware revision's narrower set is not consulted),
//             channelCountMismatch ("gain", then "bias", then "active"), invalidGain.
// fromJson never stops the program and never gives a partial configuration, whatever the text.
//
// Thread safety: pure functions; any thread.

#include <string>
#include <string_view>

#include "core/support/Error.h"
#include "protocol/DeviceConfig.h"

namespace moxell {

struct ConfigCodec {
  static Result<std::string> toJson(const DeviceConfig& config);
  static Result<DeviceConfig> fromJson(std::string_view json);
};

}  // namespace moxell
