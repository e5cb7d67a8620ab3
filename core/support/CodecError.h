#pragma once

// CodecError: the configuration codec's own refusals of a decoded JSON document (the JSON
// decoder's faults are JsonDecodingError).
//
// Cases, in order (factories named after them):
//   unknownModel(text)                               "model" names none of the five models
//   unsupportedSampleRate(srate)                     "srate" is not one of 250, 500, 1000, 2000
//   invalidGain(channel, gain)                       that channel's gain is not allowed
//   channelCountMismatch(field, expected, actual)    "gain", "bias" or "active" has another length
//                                                    than the model's channel count
//
// No message texts and no equality: a host that shows one composes its own text; description()
// renders the case with its payload, e.g. `invalidGain(channel: 0, gain: 3)`. It travels wrapped
// in moxell::Error.

#include <cstdint>
#include <string>
#include <utility>

namespace moxell {

class CodecError {
 public:
  enum class Kind : std::uint8_t { unknownModel, unsupportedSampleRate, invalidGain,
                                   channelCountMismatch };

  static CodecError unknownModel(std::string model) {
    return CodecError(Kind::unknownModel, std::move(model), 0, 0);
  }
  static CodecError unsupportedSampleRate(std::int64_t srate) {
    return CodecError(Kind::unsupportedSampleRate, {}, srate, 0);
  }
  static CodecError invalidGain(std::int64_t channel, std::int64_t gain) {
    return CodecError(Kind::invalidGain, {}, channel, gain);
  }
  static CodecError channelCountMismatch(std::string field, std::int64_t expected,
                                         std::int64_t actual) {
    return CodecError(Kind::channelCountMismatch, std::move(field), expected, actual);
  }

  Kind kind() const { return kind_; }

  // Payloads; each getter's precondition is the case it names.
  const std::string& modelText() const;  // unknownModel
  std::int64_t srate() const;            // unsupportedSampleRate
  std::int64_t channel() const;          // invalidGain: the channel's position, from 0
  std::int64_t gain() const;             // invalidGain
  const std::string& field() const;      // channelCountMismatch: "gain", "bias" or "active"
  std::int64_t expected() const;         // channelCountMismatch: the model's channel count
  std::int64_t actual() const;           // channelCountMismatch: the array's length

  // `unknownModel("zenta")`, `unsupportedSampleRate(300)`, `invalidGain(channel: 0, gain: 3)`,
  // `channelCountMismatch(field: "gain", expected: 4, actual: 3)`.
  std::string description() const;

 private:
  CodecError(Kind kind, std::string text, std::int64_t a, std::int64_t b)
      : kind_(kind), text_(std::move(text)), a_(a), b_(b) {}

  Kind kind_;
  std::string text_;  // model text or field name
  std::int64_t a_;    // srate, channel or expected
  std::int64_t b_;    // gain or actual
};

}  // namespace moxell
