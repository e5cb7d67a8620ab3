/*
 * Reads a refusal back out of storage that the kinds share: one text and two integers, whose
 * meaning depends on the kind. Each payload getter checks the kind before touching its slot, so a
 * caller looks at kind() first. description() switches on the kind itself and needs no such check.
 */
#include "core/support/CodecError.h"

#include "core/support/DebugText.h"
#include "platform/Precondition.h"

namespace moxell {

// The reference points into this error, so a caller that outlives the error must copy the text.
const std::string& CodecError::modelText() const {
  MOXELL_PRECONDITION(kind_ == Kind::unknownModel, "CodecError::modelText of another case");
  return text_;
}

// The same slot holds a channel or an expected count for other kinds; without the check, one of
// those would pass for a rate.
std::int64_t CodecError::srate() const {
  MOXELL_PRECONDITION(kind_ == Kind::unsupportedSampleRate, "CodecError::srate of another case");
  return a_;
}

std::int64_t CodecError::channel() const {
  MOXELL_PRECONDITION(kind_ == Kind::invalidGain, "CodecError::channel of another case");
  return a_;
}

std::int64_t CodecError::gain() const {
  MOXELL_PRECONDITION(kind_ == Kind::invalidGain, "CodecError::gain of another case");
  return b_;
}

const std::string& CodecError::field() const {
  MOXELL_PRECONDITION(kind_ == Kind::channelCountMismatch, "CodecError::field of another case");
  return text_;
}

std::int64_t CodecError::expected() const {
  MOXELL_PRECONDITION(kind_ == Kind::channelCountMismatch,
                      "CodecError::expected of another case");
  return a_;
}

std::int64_t CodecError::actual() const {
  MOXELL_PRECONDITION(kind_ == Kind::channelCountMismatch, "CodecError::actual of another case");
  return b_;
}

std::string CodecError::description() const {
  switch (kind_) {
    case Kind::unknownModel: return "unknownModel(" + internal::debugQuoted(text_) + ")";
    case Kind::unsupportedSampleRate: return "unsupportedSampleRate(" + std::to_string(a_) + ")";
    // With a_ = 2 and b_ = 5 this gives `invalidGain(channel: 2, gain: 5)`.
    case Kind::invalidGain:
      return "invalidGain(channel: " + std::to_string(a_) + ", gain: " + std::to_string(b_) + ")";
    case Kind::channelCountMismatch:
      return "channelCountMismatch(field: " + internal::debugQuoted(text_) +
             ", expected: " + std::to_string(a_) + ", actual: " + std::to_string(b_) + ")";
  }
  return {};
}

}  // namespace moxell
