// DeviceSession: configuration writes and the stream-status checks.

#include <utility>

#include "core/session/DeviceSession.h"
#include "core/session/SessionParsers.h"
#include "protocol/GattUuids.h"
#include "protocol/PacketCodec.h"

namespace moxell {

// The model, sample rate and active channels are checked before anything is written, so a
// configuration refused here leaves the headset, `config_` and the store untouched.
async::Task<Result<void>> DeviceSession::configure(DeviceConfig config) {
  const std::shared_ptr<DeviceSession> self = shared_from_this();
  if (config.model() != model_) {
    co_return std::unexpected(Error(internal::makeConfigModelMismatch(model_, config.model())));
  }
  const DeviceHardware hardware = this->hardware();
  if (!hardware.supportedSrates().contains(config.srate())) {
    co_return std::unexpected(
        Error(internal::makeUnsupportedSampleRate(hardware, config.srate())));
  }
  if (config.activeCount() == 0) co_return std::unexpected(Error(NoActiveChannel()));

  std::optional<Error> failure;
  try {
    co_await writeConfig(std::move(config));
  } catch (...) {
    failure = Error::fromCurrentException();
  }
  if (failure) co_return std::unexpected(std::move(*failure));
  co_return Result<void>();
}

// Reports failure by throwing. `config_` and the store change only after the write and the status
// check have both passed, so they keep the previous configuration on a refusal.
async::Task<void> DeviceSession::writeConfig(DeviceConfig config) {
  Bytes payload = PacketCodec::encodeConfig(config);
  co_await connection_->write(std::string(GattUuids::channelsConfigCharacteristic),
                              std::move(payload));
  co_await checkConfigAccepted();
  {
    std::lock_guard lock(mutex_);
    config_ = config;
  }
  // Saved after the lock's scope has closed, because the store is host code; `config` was copied
  // above, not moved, as it is still needed here.
  store_->save(id_, config);
}

async::Task<void> DeviceSession::checkConfigAccepted() {
  co_await checkStatus(SessionParsers::configRejectedStatus, MoxellError::configRejected());
}

async::Task<void> DeviceSession::checkStreamStarted() {
  co_await checkStatus(SessionParsers::streamStartFailedStatus, MoxellError::streamStartFailed());
}

async::Task<void> DeviceSession::checkStatus(std::uint8_t refused, MoxellError error) {
  if (!connection_->has(GattUuids::streamStatusCharacteristic)) co_return;
  std::optional<Bytes> status;
  try {
    status = co_await connection_->read(std::string(GattUuids::streamStatusCharacteristic));
  } catch (const Error&) {
    // A status that cannot be read is no refusal: the check passes.
  }
  // Thrown outside the try block, whose handler would otherwise swallow it as a failed read. Any
  // status other than `refused` passes.
  if (status && SessionParsers::statusIs(*status, refused)) throw Error(std::move(error));
}

}  // namespace moxell
