#include "core/session/FirmwareImageTransfer.h"

#include <optional>
#include <string>
#include <utility>

#include "core/support/Error.h"
#include "core/support/FirstResult.h"
#include "core/support/MoxellError.h"
#include "platform/Precondition.h"
#include "platform/async/Cancellation.h"
#include "platform/async/TaskHandle.h"
#include "protocol/GattUuids.h"

namespace moxell {

namespace {

// The outcome of one chunk: success, the write's error, or absent when the watchdog fired first.
using ChunkSlot = FirstResult<std::optional<Result<void>>>;

async::Task<void> writeChunk(std::shared_ptr<GattConnection> connection, Bytes bytes,
                             std::shared_ptr<ChunkSlot> slot) {
  std::optional<Error> failure;
  try {
    co_await connection->write(std::string(GattUuids::firmwareUpdatePacketCharacteristic),
                               std::move(bytes));
  } catch (...) {
    failure = Error::fromCurrentException();
  }
  if (failure) {
    slot->settle(Result<void>(std::unexpected(std::move(*failure))));
  } else {
    slot->settle(Result<void>());
  }
}

// Never cancelled: it sleeps its full time, and its settle after the writer's has no effect.
async::Task<void> watchChunk(std::shared_ptr<ChunkSlot> slot) {
  co_await async::sleepNs(kFirmwareChunkWatchdogNs);
  slot->settle(std::nullopt);
}

}  // namespace

async::Task<void> transferFirmwareImage(std::shared_ptr<GattConnection> connection, Bytes image,
                                        std::int64_t chunkSize,
                                        async::ThrowingStreamFeeder<OtaProgress> feeder) {
  MOXELL_PRECONDITION(chunkSize >= 1 && !image.empty(),
                      "transferFirmwareImage needs an image and a chunk size of at least 1");
  const auto total = static_cast<std::int64_t>(image.size());
  feeder.yield(OtaProgress::transferring(0, total));

  std::int64_t start = 0;
  while (start < total) {
    // Subtracting first keeps start + chunkSize from overflowing for any chunk size.
    const std::int64_t end = total - start <= chunkSize ? total : start + chunkSize;
    Bytes bytes(image.begin() + start, image.begin() + end);

    auto slot = std::make_shared<ChunkSlot>();
    async::spawn(writeChunk(connection, std::move(bytes), slot));
    async::spawn(watchChunk(slot));
    std::optional<Result<void>> outcome = co_await slot->wait();

    if (!outcome) {
      throw Error(MoxellError::otaFailed("no ATT response for packet at " + std::to_string(start) +
                                         "/" + std::to_string(total) + " B (stack stalled)"));
    }
    if (!outcome->has_value()) throw outcome->error();

    // A cancelled task's sleep ends at once with CancellationError: the pause is skipped and the
    // transfer goes on.
    try {
      co_await async::sleepNs(kFirmwareChunkPauseNs);
    } catch (const async::CancellationError&) {
    }

    feeder.yield(OtaProgress::transferring(end, total));
    start = end;
  }
}

}  // namespace moxell
