#pragma once

// transferFirmwareImage: the middle phase of a firmware update. After the headset has accepted
// the update request, the image goes to the firmware-update packet characteristic in chunks,
// one chunk in flight at a time, each write guarded by a watchdog.
//
//   co_await transferFirmwareImage(connection, image, /*chunkSize=*/244, feeder);
//
// For an image of N bytes (N >= 1) and chunk size C (C >= 1): yields transferring(0, N); then
// for every chunk [start, min(N, start + C)) writes those bytes with connection->write(), waits
// for the first of the write's end and a 20 s watchdog, pauses 10 ms after an accepted chunk,
// and yields transferring(end, N). The yields' results are ignored (a consumer that has gone
// does not stop the transfer). Time is the current runtime's clock.
//
// Errors (thrown as moxell::Error; no further chunk is written after one):
// - a failing chunk write: its error, unchanged;
// - a chunk write that neither ends nor fails within 20 s:
//   otaFailed("no ATT response for packet at <start>/<N> B (stack stalled)").
// A write still pending when its watchdog fires is not stopped; its late end is ignored.
//
// Cancellation: the calling task's cancellation does not stop the transfer; it only skips the
// 10 ms pauses.
//
// Tasks: per chunk one writer and one watchdog, spawned on the current runtime. Every watchdog
// sleeps its full 20 s, also after its chunk or the whole transfer has ended, and holds only its
// chunk's result slot meanwhile (a coroutine frame, a timer and the slot: under 1 KiB).
// Precondition: chunkSize >= 1 and the image is not empty.

#include <cstdint>
#include <memory>

#include "core/support/GattConnection.h"
#include "core/support/OtaProgress.h"
#include "platform/async/AsyncThrowingStream.h"
#include "platform/async/Task.h"
#include "protocol/Bytes.h"

namespace moxell {

// How long a chunk write may take before the transfer gives up on it, in nanoseconds.
inline constexpr std::uint64_t kFirmwareChunkWatchdogNs = 20'000'000'000;
// The pause after each accepted chunk, in nanoseconds: the headset writes the chunk to flash.
inline constexpr std::uint64_t kFirmwareChunkPauseNs = 10'000'000;

async::Task<void> transferFirmwareImage(std::shared_ptr<GattConnection> connection, Bytes image,
                                        std::int64_t chunkSize,
                                        async::ThrowingStreamFeeder<OtaProgress> feeder);

}  // namespace moxell
