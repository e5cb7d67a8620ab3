#pragma once

// The time-sync ping scheduler: while a stream runs on a headset with the time-sync
// characteristic, one task reads that characteristic over and over with host timestamps and
// feeds every read to the session's TimeSync.
//
// The schedule: a burst of at most three reads, 30 ms apart, that ends with the first reply that
// parses (the headset answers); then ten reads each after a pause of 20 to 70 ms, filling the
// clock window quickly; then one read after every pause of 200 to 250 ms until the link goes down
// or the task is cancelled. Pauses are whole milliseconds drawn independently and start when the
// previous read has ended.
//
//   TimeSyncPingInputs inputs{
//       .timeSync = session->timeSync(),
//       .ping = [connection] {
//         return connection->readTimed(std::string(GattUuids::timeSyncCharacteristic));
//       },
//       .isActive = [connected = connection->connected()] { return connected->value(); }};
//   async::TaskHandle<void> pings = async::spawn(timeSyncTask(std::move(inputs)));
//   ...
//   pings.cancel();
//   co_await pings.value();   // before TimeSync::endStream
//
// Cancellation is noticed at the next pause, by the check after a read that succeeded (the read
// is then not ingested), or by a read that fails with a cancellation error. A read in flight is
// not interrupted. No lock is held while the scheduler sleeps or awaits a read.

#include <cstdint>
#include <functional>
#include <memory>

#include "core/support/TimedRead.h"
#include "core/timesync/TimeSync.h"
#include "platform/async/Task.h"

namespace moxell {

// Sleeps max(ms, 0) milliseconds on the current runtime's clock (async::sleepNs; a pause beyond
// the clock's range saturates). Ends with async::CancellationError at once when the task is or
// becomes cancelled, and fails in no other way.
async::Task<void> sleepMsOnRuntime(std::int64_t ms);

// An integer drawn uniformly from the closed range [lo, hi] by the current runtime's random
// source (async::randomInRange: seeded on the simulated runtime). Precondition: lo <= hi.
std::int64_t randomInRangeOnRuntime(std::int64_t lo, std::int64_t hi);

// What the scheduler works with. Every member must be set (precondition). The functions are
// called only from the scheduler's task, one call at a time, and must stay valid while it runs:
// the task that runs the scheduler holds the record.
struct TimeSyncPingInputs {
  // The session's time synchronisation; every read is given to its ingest().
  std::shared_ptr<TimeSync> timeSync;
  // One timed read of the headset's time-sync characteristic. Fails by throwing: a
  // cancellation error (async::CancellationError, or an Error holding one) is passed on, every
  // other error is a failed read.
  std::function<async::Task<TimedRead>()> ping;
  // Whether the link is up now. Synchronous.
  std::function<bool()> isActive;
  // A pause of the given milliseconds; fails only with a cancellation error.
  std::function<async::Task<void>(std::int64_t ms)> sleepMs = sleepMsOnRuntime;
  // An integer from the closed range [lo, hi].
  std::function<std::int64_t(std::int64_t lo, std::int64_t hi)> randomInRange =
      randomInRangeOnRuntime;
};

// The burst: gives true as soon as a read gives a block that ingest() accepts as parsable, false
// after three unusable attempts (failed reads or unparsable blocks, 30 ms apart) or when the link
// is inactive before an attempt. Ends with async::CancellationError when the task is cancelled
// (see the header comment). `inputs` must outlive the returned task.
async::Task<bool> timeSyncBurst(const TimeSyncPingInputs& inputs);

// The whole schedule: the burst, then the steady pings. Ends normally when the burst fails or
// when the link is inactive after a pause, with async::CancellationError when the task is
// cancelled, and with no other error: failed reads are skipped and unparsable replies ignored.
// `inputs` must outlive the returned task.
async::Task<void> runTimeSyncPings(const TimeSyncPingInputs& inputs);

// The body of the session's time-sync task: runTimeSyncPings with the cancellation error
// discarded, so it has no result and never fails. Holds `inputs` (the TimeSync and what the
// functions capture, e.g. the connection; not the session).
async::Task<void> timeSyncTask(TimeSyncPingInputs inputs);

}  // namespace moxell
