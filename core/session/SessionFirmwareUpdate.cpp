// DeviceSession: the firmware update (entry checks, the update task and its side tasks, the
// request and completion exchanges). The image transfer between them is FirmwareImageTransfer.

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/session/DeviceSession.h"
#include "core/session/DeviceSessionInternals.h"
#include "core/session/FirmwareImageTransfer.h"
#include "core/support/EmptyFirmwareImage.h"
#include "core/support/LockedBox.h"
#include "core/support/Mailbox.h"
#include "core/support/MoxellError.h"
#include "platform/async/Cancellation.h"
#include "platform/async/TaskHandle.h"
#include "protocol/GattUuids.h"
#include "protocol/OtaControl.h"

namespace moxell {

namespace {

// The largest ATT MTU; a larger granted value (a custom transport's) is treated as this.
constexpr std::int64_t kLargestAttMtu = 517;

// One thing the update waits for: the first byte of a status notification, or the link's loss.
class OtaSignal {
 public:
  enum class Kind : std::uint8_t { code, linkDropped };

  static OtaSignal code(std::uint8_t value) { return OtaSignal(Kind::code, value); }
  static OtaSignal linkDropped() { return OtaSignal(Kind::linkDropped, 0); }

  Kind kind() const { return kind_; }
  // The status code; 0 for linkDropped.
  std::uint8_t value() const { return value_; }

 private:
  OtaSignal(Kind kind, std::uint8_t value) : kind_(kind), value_(value) {}
  Kind kind_;
  std::uint8_t value_;
};

using OtaMailbox = Mailbox<OtaSignal>;

Error otaFailure(std::string reason) { return Error(MoxellError::otaFailed(std::move(reason))); }

async::Task<void> statusPump(async::AsyncStream<Bytes> statuses,
                             std::shared_ptr<OtaMailbox> mailbox) {
  while (std::optional<Bytes> status = co_await statuses.next()) {
    if (!status->empty()) mailbox->put(OtaSignal::code(status->front()));
  }
}

// Keeps watching after a loss: every false value is one signal.
async::Task<void> updateLinkWatcher(async::AsyncStream<bool> connected,
                                    std::shared_ptr<OtaMailbox> mailbox) {
  while (std::optional<bool> up = co_await connected.next()) {
    if (!*up) mailbox->put(OtaSignal::linkDropped());
  }
}

async::Task<void> ackTimer(std::shared_ptr<OtaMailbox> mailbox) {
  const std::uint64_t timeoutNs = otaAckTimeoutNs().value();
  co_await async::sleepNs(timeoutNs);  // cancelled: ends here with CancellationError
  mailbox->expire();
}

// The state of one update, owned by its update task.
class FirmwareUpdate {
 public:
  FirmwareUpdate(std::shared_ptr<DeviceSession> session, Bytes image,
                 async::ThrowingStreamFeeder<OtaProgress> feeder)
      : session_(std::move(session)),
        connection_(session_->connection()),
        image_(std::move(image)),
        feeder_(std::move(feeder)) {}

  // The update task's body: the exchange, then finishFirmwareUpdate exactly once.
  async::Task<void> runFirmwareUpdate() {
    std::optional<Error> failure;
    try {
      failure = co_await exchange();
    } catch (...) {
      failure = Error::fromCurrentException();
    }
    co_await finishFirmwareUpdate(std::move(failure));
  }

 private:
  // Every step from switching status notifications on to the completion's answer; gives the
  // error the update ends with (absent for success) or throws a failing operation's error.
  async::Task<std::optional<Error>> exchange() {
    const std::string status(GattUuids::firmwareUpdateStatusCharacteristic);
    const std::string control(GattUuids::firmwareUpdateControlCharacteristic);
    const std::string packet(GattUuids::firmwareUpdatePacketCharacteristic);

    co_await connection_->setNotify(status, true);

    // Both subscriptions are made before the side tasks exist, so nothing that arrives in
    // between is lost; the link value gives its current value first.
    async::AsyncStream<Bytes> statuses = connection_->observe(status);
    async::AsyncStream<bool> connected = connection_->connected()->stream();
    sideTasks_.push_back(async::spawn(statusPump(std::move(statuses), mailbox_)));
    sideTasks_.push_back(async::spawn(updateLinkWatcher(std::move(connected), mailbox_)));

    feeder_.yield(OtaProgress::requesting());

    const std::int64_t chunkSize = DeviceSession::firmwareChunkSize(session_->grantedMtu());
    Bytes preamble{static_cast<std::uint8_t>(chunkSize & 0xFF),
                   static_cast<std::uint8_t>((chunkSize >> 8) & 0xFF)};
    co_await connection_->write(packet, std::move(preamble));
    Bytes request{OtaControl::request};
    co_await connection_->write(control, std::move(request));

    const std::optional<OtaSignal> requestAnswer = co_await awaitOtaSignal();
    if (!requestAnswer) co_return Error(MoxellError::timeout("firmware update request ack"));
    if (requestAnswer->kind() == OtaSignal::Kind::linkDropped) {
      co_return Error(MoxellError::disconnected("link dropped during update request"));
    }
    if (requestAnswer->value() == OtaControl::requestNak) co_return Error(MoxellError::otaRejected());
    if (requestAnswer->value() != OtaControl::requestAck) {
      co_return otaFailure("unexpected status " + std::to_string(requestAnswer->value()) +
                           " for update request");
    }

    co_await transferFirmwareImage(connection_, image_, chunkSize, feeder_);

    feeder_.yield(OtaProgress::finalizing());

    // A failed done write does not end the update: the headset may already be restarting with
    // the new image, and the answer (or the link loss) decides.
    std::optional<Error> keptWriteError;
    try {
      Bytes done{OtaControl::done};
      co_await connection_->write(control, std::move(done));
    } catch (...) {
      keptWriteError = Error::fromCurrentException();
    }

    const std::optional<OtaSignal> doneAnswer = co_await awaitOtaSignal();
    if (!doneAnswer) {
      if (keptWriteError) co_return keptWriteError;
      co_return Error(MoxellError::timeout("firmware update done ack"));
    }
    if (doneAnswer->kind() == OtaSignal::Kind::linkDropped ||
        doneAnswer->value() == OtaControl::doneAck) {
      feeder_.yield(OtaProgress::done());
      co_return std::nullopt;
    }
    if (doneAnswer->value() == OtaControl::doneNak) {
      co_return otaFailure("device rejected the transferred image");
    }
    co_return otaFailure("unexpected status " + std::to_string(doneAnswer->value()) +
                         " for update completion");
  }

  // The next signal that is not an echo of the kit's own opcodes; absent when the
  // acknowledgement time-out passes first. Signals queued before the call come first.
  async::Task<std::optional<OtaSignal>> awaitOtaSignal() {
    mailbox_->clearExpired();
    async::TaskHandle<void> timer = async::spawn(ackTimer(mailbox_));
    std::optional<OtaSignal> answer;
    while (true) {
      answer = co_await mailbox_->take();
      if (!answer || answer->kind() == OtaSignal::Kind::linkDropped) break;
      if (answer->value() != OtaControl::request && answer->value() != OtaControl::done) break;
    }
    timer.cancel();
    // The timer's end is awaited so that a timer whose sleep ran out just as the answer arrived
    // cannot expire the mailbox during the next wait (on a thread pool its expire() may still be
    // on its way). A cancelled sleep ends at once, so this wait is short.
    try {
      co_await timer.value();
    } catch (const Error&) {
    } catch (const async::CancellationError&) {
    }
    co_return answer;
  }

  async::Task<void> finishFirmwareUpdate(std::optional<Error> failure) {
    for (const async::TaskHandle<void>& task : sideTasks_) task.cancel();
    sideTasks_.clear();

    try {
      co_await connection_->setNotify(std::string(GattUuids::firmwareUpdateStatusCharacteristic),
                                      false);
    } catch (...) {
      // Not reported: the update's own outcome is what the host is told.
    }

    if (session_->state()->value() == DeviceState::updating()) {
      const bool linkUp = connection_->connected()->value();
      const DeviceState next = linkUp ? DeviceState::ready() : DeviceState::disconnected();
      DeviceSessionInternals::swapState(*session_, DeviceState::updating(), next);
    }

    if (failure) {
      feeder_.finish(std::move(*failure));
    } else {
      feeder_.finish();
    }
  }

  const std::shared_ptr<DeviceSession> session_;
  const std::shared_ptr<GattConnection> connection_;
  const Bytes image_;
  const async::ThrowingStreamFeeder<OtaProgress> feeder_;
  const std::shared_ptr<OtaMailbox> mailbox_ = std::make_shared<OtaMailbox>();
  // The status pump and the update's link watcher, in this order.
  std::vector<async::TaskHandle<void>> sideTasks_;
};

// The update task: holds the update's state, and through it the session, until it ends.
async::Task<void> updateTask(std::shared_ptr<FirmwareUpdate> update) {
  co_await update->runFirmwareUpdate();
}

// The entry checks and the start of the update task; finishes the stream itself on a refusal.
void startFirmwareUpdate(DeviceSession& session, Bytes image,
                         const async::ThrowingStreamFeeder<OtaProgress>& feeder) {
  if (image.empty()) {
    feeder.finish(Error(EmptyFirmwareImage()));
    return;
  }
  if (!session.supportsFirmwareUpdate()) {
    feeder.finish(Error(MoxellError::otaNotSupported()));
    return;
  }
  // The start claim keeps a stream start from passing its own ready test between this test and
  // the compare-and-set; from the swap on, the updating state refuses a stream by itself.
  if (!DeviceSessionInternals::claimIfReady(session)) {
    feeder.finish(Error(MoxellError::notConnected()));
    return;
  }
  const bool swapped = session.state()->compareAndSet(DeviceState::ready(), DeviceState::updating());
  DeviceSessionInternals::releaseStartClaim(session);
  if (!swapped) {
    feeder.finish(Error(MoxellError::notConnected()));
    return;
  }

  auto update = std::make_shared<FirmwareUpdate>(session.shared_from_this(), std::move(image), feeder);
  const async::TaskHandle<void> task = async::spawn(updateTask(std::move(update)));
  // Only a request: the update runs its exchange to the end and restores the state.
  feeder.onTermination([task](async::StreamTermination) { task.cancel(); });
}

}  // namespace

bool DeviceSession::supportsFirmwareUpdate() const {
  return connection_->has(GattUuids::firmwareUpdateControlCharacteristic) &&
         connection_->has(GattUuids::firmwareUpdateStatusCharacteristic) &&
         connection_->has(GattUuids::firmwareUpdatePacketCharacteristic);
}

async::AsyncThrowingStream<OtaProgress> DeviceSession::updateFirmware(Bytes image) {
  auto [stream, feeder] = async::AsyncThrowingStream<OtaProgress>::makeStream();
  startFirmwareUpdate(*this, std::move(image), feeder);
  return std::move(stream);
}

std::int64_t DeviceSession::firmwareChunkSize(std::int64_t grantedMtu) {
  // Clamped before subtracting, so no MTU overflows and every result fits 16 bits.
  const std::int64_t mtu = std::min(grantedMtu, kLargestAttMtu);
  return mtu <= 4 ? 1 : mtu - 3;
}

}  // namespace moxell
