#pragma once

// OtaProgress: one firmware-update progress event.
//
// Cases, in order: transferring(sentBytes, totalBytes), requesting, finalizing, done. Built with
// the static factories named after the cases. Equality: the same case, and for transferring both
// byte counts equal.

#include <cstdint>
#include <iosfwd>
#include <string>

#include "platform/Precondition.h"

namespace moxell {

class OtaProgress {
 public:
  enum class Kind : std::uint8_t { transferring, requesting, finalizing, done };

  // Image bytes whose writes have succeeded so far, and the image size.
  static OtaProgress transferring(std::int64_t sentBytes, std::int64_t totalBytes) {
    return OtaProgress(Kind::transferring, sentBytes, totalBytes);
  }
  // The update is being requested from the headset.
  static OtaProgress requesting() { return OtaProgress(Kind::requesting, 0, 0); }
  // All chunks are sent; the completion is being confirmed.
  static OtaProgress finalizing() { return OtaProgress(Kind::finalizing, 0, 0); }
  // The update is complete.
  static OtaProgress done() { return OtaProgress(Kind::done, 0, 0); }

  Kind kind() const { return kind_; }
  // Payload of transferring; precondition: kind() is transferring.
  std::int64_t sentBytes() const {
    MOXELL_PRECONDITION(kind_ == Kind::transferring, "OtaProgress::sentBytes of another case");
    return sentBytes_;
  }
  std::int64_t totalBytes() const {
    MOXELL_PRECONDITION(kind_ == Kind::transferring, "OtaProgress::totalBytes of another case");
    return totalBytes_;
  }

  // transferring with totalBytes not 0: float(sentBytes) / float(totalBytes) in float arithmetic;
  // 0 for transferring with totalBytes 0 and for every other case (done gives 0, not 1).
  float fraction() const {
    if (kind_ != Kind::transferring || totalBytes_ == 0) return 0.0f;
    return static_cast<float>(sentBytes_) / static_cast<float>(totalBytes_);
  }

  // `transferring(sentBytes: 1, totalBytes: 2)`, `requesting`, `finalizing`, `done`.
  std::string description() const;
  friend std::ostream& operator<<(std::ostream& os, const OtaProgress& p);

  // Payload-less cases carry zeros, so member-wise equality is case equality for them.
  friend bool operator==(const OtaProgress&, const OtaProgress&) = default;

 private:
  OtaProgress(Kind kind, std::int64_t sentBytes, std::int64_t totalBytes)
      : kind_(kind), sentBytes_(sentBytes), totalBytes_(totalBytes) {}

  Kind kind_;
  std::int64_t sentBytes_;
  std::int64_t totalBytes_;
};

}  // namespace moxell
