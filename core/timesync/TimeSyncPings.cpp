#include "core/timesync/TimeSyncPings.h"

#include <limits>
#include <optional>
#include <utility>

#include "core/support/Error.h"
#include "platform/Precondition.h"
#include "platform/async/Cancellation.h"
#include "platform/async/CancellationError.h"
#include "platform/async/Runtime.h"

namespace moxell {
namespace {

constexpr int kBurstAttempts = 3;
constexpr std::int64_t kBurstRetryMs = 30;
// Ten fast pauses follow the burst: the first is drawn before the loop, these after reads.
constexpr int kFastPingsAfterFirst = 9;

void checkInputs(const TimeSyncPingInputs& inputs) {
  MOXELL_PRECONDITION(inputs.timeSync && inputs.ping && inputs.isActive && inputs.sleepMs &&
                          inputs.randomInRange,
                      "every input of the time-sync scheduler is set");
}

// One read: its value, or absent when it failed. A cancellation, bare or inside an Error, is
// passed on as async::CancellationError.
async::Task<std::optional<TimedRead>> pingOnce(const TimeSyncPingInputs& inputs) {
  try {
    async::Task<TimedRead> read = inputs.ping();
    co_return co_await std::move(read);
  } catch (const async::CancellationError&) {
    throw;
  } catch (const Error& e) {
    if (e.isCancellation()) throw async::CancellationError();
  } catch (...) {
    // Any other failure is a failed read; the schedule decides what it costs.
  }
  co_return std::nullopt;
}

}  // namespace

async::Task<void> sleepMsOnRuntime(std::int64_t ms) {
  constexpr std::uint64_t kNsPerMs = 1'000'000;
  constexpr std::uint64_t kMaxMs = std::numeric_limits<std::uint64_t>::max() / kNsPerMs;
  const std::uint64_t wholeMs = ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
  const std::uint64_t ns =
      wholeMs > kMaxMs ? std::numeric_limits<std::uint64_t>::max() : wholeMs * kNsPerMs;
  co_await async::sleepNs(ns);
}

std::int64_t randomInRangeOnRuntime(std::int64_t lo, std::int64_t hi) {
  return async::randomInRange(lo, hi);
}

async::Task<bool> timeSyncBurst(const TimeSyncPingInputs& inputs) {
  checkInputs(inputs);
  for (int attempts = 1;; ++attempts) {
    if (!inputs.isActive()) co_return false;
    std::optional<TimedRead> read = co_await pingOnce(inputs);
    if (read) {
      async::checkCancellation();
      if (inputs.timeSync->ingest(*read)) co_return true;
    }
    if (attempts == kBurstAttempts) co_return false;
    co_await inputs.sleepMs(kBurstRetryMs);
  }
}

async::Task<void> runTimeSyncPings(const TimeSyncPingInputs& inputs) {
  checkInputs(inputs);
  const bool answered = co_await timeSyncBurst(inputs);
  if (!answered) co_return;
  int fastLeft = kFastPingsAfterFirst;
  std::int64_t delayMs = inputs.randomInRange(20, 70);
  for (;;) {
    co_await inputs.sleepMs(delayMs);
    if (!inputs.isActive()) co_return;
    std::optional<TimedRead> read = co_await pingOnce(inputs);
    if (read) {
      async::checkCancellation();
      // An unparsable reply changes nothing; after the burst it is simply not counted.
      inputs.timeSync->ingest(*read);
    }
    // A failed read uses up a fast ping like a successful one: the schedule counts reads.
    if (fastLeft > 0) {
      --fastLeft;
      delayMs = inputs.randomInRange(20, 70);
    } else {
      delayMs = inputs.randomInRange(0, 50) + 200;
    }
  }
}

async::Task<void> timeSyncTask(TimeSyncPingInputs inputs) {
  // Only a cancellation can leave the schedule; anything else would come from a broken input
  // function and is not swallowed.
  try {
    co_await runTimeSyncPings(inputs);
  } catch (const async::CancellationError&) {
  } catch (const Error& e) {
    if (!e.isCancellation()) throw;
  }
}

}  // namespace moxell
