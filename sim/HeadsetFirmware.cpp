// HeadsetModel's side of the firmware-update exchange (the header's "Firmware update"
// paragraph, FirmwareUpdateBehaviour.h). Members named *Locked run with mutex_ held.

#include <utility>

#include "platform/async/Runtime.h"
#include "platform/async/SerialQueue.h"
#include "protocol/GattUuids.h"
#include "protocol/OtaControl.h"
#include "sim/HeadsetModel.h"

namespace moxell::sim {

AttResult<void> HeadsetModel::handleFirmwareWriteLocked(const std::string& uuid,
                                                        std::span<const std::uint8_t> value,
                                                        AnswerTiming* timing) {
  const FirmwareUpdateBehaviour& b = firmwareBehaviour_;
  const std::optional<FirmwareLinkDrop>& drop = b.dropLink;
  // The chunk number counts only for the two chunk steps; for request and done the configured
  // chunk is ignored.
  auto dropsAt = [&](FirmwareStep step, std::int64_t chunk = 0) {
    return drop && drop->at == step && (step == FirmwareStep::request || step == FirmwareStep::done ||
                                        drop->chunk == chunk);
  };
  auto scheduleDrop = [&](std::uint64_t delayNs) {
    // The reason is copied into the action, because the behaviour may be replaced before the timer
    // fires.
    laterLocked(delayNs, [reason = drop->reason](HeadsetModel& self, bool sameLink) {
      if (sameLink) self.dropLinkLocked(reason);
    });
  };
  auto scheduleStatus = [&](std::uint8_t code) {
    laterLocked(b.answerDelayNs, [code](HeadsetModel& self, bool sameLink) {
      if (sameLink) self.notifyStatusLocked(code);
    });
  };

  if (uuid == GattUuids::firmwareUpdatePacketCharacteristic) {
    // Outside a transfer a packet write is taken as the preamble, and a later one replaces it.
    if (!firmwareTransferring_) {
      firmwareReceived_.preamble = Bytes(value.begin(), value.end());
      return {};
    }
    // The number is used up before any of the failure cases below. With failChunk = 3, a repeat of
    // the refused write arrives as chunk 4 and is kept.
    const std::int64_t chunk = nextChunk_++;
    if (dropsAt(FirmwareStep::chunk, chunk)) {
      dropLinkLocked(drop->reason);
      return {};
    }
    if (b.stallAtChunk == chunk) {
      if (timing != nullptr) timing->answered = false;
      return {};
    }
    if (b.failChunk == chunk) return std::unexpected(AttError(b.failAttCode));
    firmwareReceived_.chunkSizes.push_back(static_cast<std::int64_t>(value.size()));
    firmwareReceived_.image.insert(firmwareReceived_.image.end(), value.begin(), value.end());
    if (b.progressCode) notifyStatusLocked(*b.progressCode);
    if (dropsAt(FirmwareStep::afterChunk, chunk)) scheduleDrop(b.linkDropDelayNs);
    return {};
  }

  // The control characteristic: one opcode per write.
  if (value.empty()) return {};
  const std::uint8_t opcode = value[0];
  if (opcode == OtaControl::request) {
    ++firmwareReceived_.requests;
    // A new request discards the image received so far but keeps the counts and the preamble,
    // which was written before it.
    firmwareReceived_.chunkSizes.clear();
    firmwareReceived_.image.clear();
    nextChunk_ = 0;
    firmwareTransferring_ = false;
    if (b.echoes) notifyStatusLocked(opcode);
    if (dropsAt(FirmwareStep::request)) {
      scheduleDrop(b.linkDropDelayNs);
    } else if (b.requestAnswer) {
      // The transfer opens at once, not after answerDelayNs, so a packet write that overtakes the
      // delayed answer already counts as chunk 0. With any other answer, packet writes are still
      // preambles.
      firmwareTransferring_ = *b.requestAnswer == OtaControl::requestAck;
      scheduleStatus(*b.requestAnswer);
    }
  } else if (opcode == OtaControl::done) {
    ++firmwareReceived_.dones;
    firmwareTransferring_ = false;
    if (b.echoes) notifyStatusLocked(opcode);
    if (dropsAt(FirmwareStep::done)) {
      scheduleDrop(b.linkDropDelayNs);
      // A drop at this step wins over the answer and the restart.
      return {};
    }
    if (b.doneAnswer) scheduleStatus(*b.doneAnswer);
    if (b.restartsAfterDone) {
      // The answer is due at answerDelayNs and the restart later by linkDropDelayNs. With an
      // answer delay of 0 and the default 1'000'000 ns, the answer is queued at once and the
      // restart follows after 1 ms.
      laterLocked(b.answerDelayNs + b.linkDropDelayNs,
                  [version = b.newFirmwareVersion](HeadsetModel& self, bool sameLink) {
                    // The new version and the restart count apply even if the link has changed
                    // meanwhile; only the drop needs the same link.
                    if (Characteristic* c = self.findLocked(GattUuids::firmwareVersionCharacteristic)) {
                      c->value.assign(version.begin(), version.end());
                    }
                    ++self.firmwareReceived_.restarts;
                    if (sameLink) self.dropLinkLocked("headset restarting");
                  });
    }
  }
  return {};
}

void HeadsetModel::notifyStatusLocked(std::uint8_t code) {
  const std::string uuid(GattUuids::firmwareUpdateStatusCharacteristic);
  Characteristic* c = findLocked(uuid);
  if (c == nullptr) return;
  // Stored before the subscription is checked, so a read returns the latest code even with
  // notifications off.
  c->value = Bytes{code};
  queueNotificationLocked(uuid, *c);
}

void HeadsetModel::dropLinkLocked(const std::string& reason) {
  if (link_.expired()) return;
  // The drop goes through the same queue as the notifications, so those queued earlier reach the
  // link first.
  outbox_.push_back(Outgoing{link_, {}, {}, reason, false});
}

void HeadsetModel::laterLocked(std::uint64_t delayNs,
                               std::function<void(HeadsetModel&, bool sameLink)> action) {
  // Runs inside the caller's lock, so an action must not lock mutex_ itself, and the caller has to
  // call deliver afterwards.
  if (delayNs == 0) {
    action(*this, true);
    return;
  }
  // Kept only to compare identities in the timer, never dereferenced. The weak pointer below lets
  // the model be destroyed while a timer is pending.
  const HeadsetLink* linkNow = linkIdentity_;
  std::weak_ptr<HeadsetModel> weak = weak_from_this();
  async::SerialQueue(async::Runtime::current())
      .asyncAfter(delayNs, [weak, linkNow, action = std::move(action)] {
        std::shared_ptr<HeadsetModel> self = weak.lock();
        if (!self) return;
        std::unique_lock lock(self->mutex_);
        // With no link at scheduling time sameLink is false, even if there is still none when the
        // timer fires.
        action(*self, linkNow != nullptr && self->linkIdentity_ == linkNow);
        self->deliver(lock);
      });
}

void HeadsetModel::setFirmwareUpdateBehaviour(FirmwareUpdateBehaviour behaviour) {
  std::lock_guard lock(mutex_);
  firmwareBehaviour_ = std::move(behaviour);
}

void HeadsetModel::disconnectLink(std::string reason) {
  std::unique_lock lock(mutex_);
  dropLinkLocked(reason);
  deliver(lock);
}

FirmwareReceived HeadsetModel::firmwareReceived() const {
  std::lock_guard lock(mutex_);
  return firmwareReceived_;
}

}  // namespace moxell::sim
