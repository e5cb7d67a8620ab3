/*
 * Packs the decoded rows of one stream packet into flat per-chunk lists and gives access to them.
 * Both of() overloads end in the one that takes shared labels: it sizes local lists, fills them in
 * one pass over the rows and moves them into the constructor. The label pointer is set last, after
 * construction. Since the constructor checks nothing, channels() handles a null label pointer and
 * streaming() checks its row itself.
 */
#include "core/session/EegChunk.h"

#include <cstddef>
#include <memory>
#include <utility>

#include "platform/Precondition.h"

namespace moxell {

EegChunk::EegChunk(DeviceId deviceId, std::vector<std::string> channels, std::int64_t srate,
                   std::vector<float> samples, std::int64_t sampleCount,
                   std::optional<std::vector<float>> accel, std::optional<std::vector<float>> gyro,
                   std::int64_t firstSampleIndex, std::uint64_t hostTimeNs,
                   std::vector<bool> isDummy, std::vector<bool> contact, float batteryPct,
                   std::int64_t wireLastSampleIndex, std::int64_t packetBytes,
                   std::optional<std::vector<bool>> digitalInput)
    : deviceId_(std::move(deviceId)),
      // An empty list is held as none at all (see channels()), so that of() sets a shared one
      // without a list made for nothing.
      channels_(channels.empty()
                    ? nullptr
                    : std::make_shared<const std::vector<std::string>>(std::move(channels))),
      srate_(srate),
      samples_(std::move(samples)),
      sampleCount_(sampleCount),
      accel_(std::move(accel)),
      gyro_(std::move(gyro)),
      firstSampleIndex_(firstSampleIndex),
      wireLastSampleIndex_(wireLastSampleIndex),
      packetBytes_(packetBytes),
      hostTimeNs_(hostTimeNs),
      isDummy_(std::move(isDummy)),
      contact_(std::move(contact)),
      batteryPct_(batteryPct),
      digitalInput_(std::move(digitalInput)) {}

EegChunk EegChunk::of(DeviceId deviceId, std::vector<std::string> channels, std::int64_t srate,
                      DeviceHardware hardware, std::span<const EegFrame> frames,
                      std::uint64_t hostTimeNs, std::vector<bool> contact,
                      std::int64_t wireLastSampleIndex, std::int64_t packetBytes,
                      bool digitalInput) {
  // Each call makes a new shared list, so chunks built this way share no labels with one another.
  // An empty vector still gives a non-null pointer and passes the null check in the other
  // overload.
  return of(std::move(deviceId), std::make_shared<const std::vector<std::string>>(std::move(channels)),
            srate, hardware, frames, hostTimeNs, std::move(contact), wireLastSampleIndex,
            packetBytes, digitalInput);
}

EegChunk EegChunk::of(DeviceId deviceId, Labels channels, std::int64_t srate,
                      DeviceHardware hardware, std::span<const EegFrame> frames,
                      std::uint64_t hostTimeNs, std::vector<bool> contact,
                      std::int64_t wireLastSampleIndex, std::int64_t packetBytes,
                      bool digitalInput) {
  MOXELL_PRECONDITION(channels != nullptr, "EegChunk::of: no channel labels");
  const std::size_t n = frames.size();
  const std::size_t c = channels->size();

  // The rows must not be appended: the loop writes by index, so each list needs its full size
  // first.
  std::vector<float> samples(n * c);
  std::vector<bool> isDummy(n);
  std::optional<std::vector<float>> accel;
  std::optional<std::vector<float>> gyro;
  std::optional<std::vector<bool>> digital;
  if (hardware.hasAccel()) accel.emplace(3 * n, 0.0f);
  if (hardware.hasGyro()) gyro.emplace(3 * n, 0.0f);
  if (digitalInput) digital.emplace(n);

  for (std::size_t i = 0; i < n; ++i) {
    const EegFrame& frame = frames[i];
    const std::vector<float>& row = frame.samples();
    // Must come before the copy, because row[j] is not bounds-checked. A longer row is accepted
    // and its samples past c are dropped.
    MOXELL_PRECONDITION(row.size() >= c, "EegChunk::of: a row carries fewer samples than channels");
    // With c = 4, channel 1 of row 2 lands at 2 * 4 + 1 = 9.
    for (std::size_t j = 0; j < c; ++j) samples[i * c + j] = row[j];
    if (accel && frame.accel()) {
      for (std::size_t k = 0; k < 3; ++k) {
        (*accel)[3 * i + k] = hardware.accelToMetersPerSecondSquared((*frame.accel())[k]);
      }
    }
    // The gyro conversion is static and so does not depend on the hardware value, unlike the
    // accelerometer's. Row 2 fills entries 6 to 8.
    if (gyro && frame.gyro()) {
      for (std::size_t k = 0; k < 3; ++k) {
        (*gyro)[3 * i + k] = DeviceHardware::gyroToDegreesPerSecond((*frame.gyro())[k]);
      }
    }
    isDummy[i] = frame.isDummy();
    if (digital) (*digital)[i] = frame.digitalInput();
  }

  // front() and back() are undefined on an empty span, hence the tests of n. The last row supplies
  // the battery level even when it is a dummy.
  const std::int64_t firstSampleIndex = n == 0 ? 0 : frames.front().sampleIndex();
  const float batteryPct = n == 0 ? -1.0f : frames.back().batteryPct();
  EegChunk chunk(std::move(deviceId), {}, srate, std::move(samples),
                 static_cast<std::int64_t>(n), std::move(accel), std::move(gyro), firstSampleIndex,
                 hostTimeNs, std::move(isDummy), std::move(contact), batteryPct,
                 wireLastSampleIndex, packetBytes, std::move(digital));
  // The constructor got an empty label list and left this pointer null; without this step
  // channels() would report no labels.
  chunk.channels_ = std::move(channels);
  return chunk;
}

const std::vector<std::string>& EegChunk::channels() const {
  // None: an empty list, or a chunk that was moved from.
  static const std::vector<std::string>* const kNone = new std::vector<std::string>();
  // The fallback list is created once and never freed, so a reference to it stays valid until the
  // program ends. A reference to real labels lasts only while some owner still holds the shared
  // list.
  return channels_ ? *channels_ : *kNone;
}

float EegChunk::streaming(std::int64_t row) const {
  // Tested while still signed: after the cast, -1 would be a huge index.
  MOXELL_PRECONDITION(row >= 0 && row < sampleCount_, "EegChunk::streaming: row out of range");
  // The constructor stores its lists unchecked, so sampleCount alone does not bound isDummy.
  const auto at = static_cast<std::size_t>(row);
  // With sampleCount 5 but 3 flags, row 3 passes the first check and is caught here.
  MOXELL_PRECONDITION(at < isDummy_.size(), "EegChunk::streaming: row beyond the dummy flags");
  return isDummy_[at] ? 0.0f : 1.0f;
}

}  // namespace moxell
