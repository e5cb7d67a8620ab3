// DeviceSession: battery gauge, Battery Level Status flags and the charging settings.

#include <utility>

#include "core/session/DeviceSession.h"
#include "core/session/SessionParsers.h"
#include "protocol/GattUuids.h"

namespace moxell {

namespace {

std::string uuid(std::string_view characteristic) { return std::string(characteristic); }

}  // namespace

void DeviceSession::applyBatteryLevelStatus(std::span<const std::uint8_t> bytes) {
  const std::optional<SessionParsers::PowerStateFlags> flags =
      SessionParsers::powerStateFlags(bytes);
  // Bytes that yield no flags leave all three values as they were; nothing is reset to absent.
  if (!flags) return;
  charging_->setValue(flags->charging);
  chargerConnected_->setValue(flags->chargerConnected);
  batteryLow_->setValue(flags->batteryLow);
}

// Only the energy characteristic is required; level and health are read when present and otherwise
// passed on as absent. No read is caught here, so a failure of an optional one also ends the call
// with its exception.
async::Task<std::optional<BatteryGauge>> DeviceSession::readBatteryGauge() {
  // Keeps the session alive while the coroutine is suspended, since the frame otherwise holds only
  // a plain `this`.
  const std::shared_ptr<DeviceSession> self = shared_from_this();
  if (!connection_->has(GattUuids::batteryEnergyStatusCharacteristic)) co_return std::nullopt;
  const Bytes energy = co_await connection_->read(uuid(GattUuids::batteryEnergyStatusCharacteristic));
  std::optional<Bytes> level;
  if (connection_->has(GattUuids::batteryLevelStatusCharacteristic)) {
    level = co_await connection_->read(uuid(GattUuids::batteryLevelStatusCharacteristic));
  }
  std::optional<Bytes> health;
  if (connection_->has(GattUuids::batteryHealthStatusCharacteristic)) {
    health = co_await connection_->read(uuid(GattUuids::batteryHealthStatusCharacteristic));
  }
  // The spans only view `level` and `health`, which therefore have to stay in scope until the
  // parser has returned.
  std::optional<std::span<const std::uint8_t>> levelBytes;
  if (level) levelBytes = *level;
  std::optional<std::span<const std::uint8_t>> healthBytes;
  if (health) healthBytes = *health;
  co_return SessionParsers::batteryGauge(energy, levelBytes, healthBytes);
}

bool DeviceSession::supportsChargingSettings() const {
  return connection_->has(GattUuids::stayOnWhileChargingCharacteristic) &&
         connection_->has(GattUuids::idlePowerOffCharacteristic);
}

async::Task<std::optional<ChargingSettings>> DeviceSession::readChargingSettings() {
  const std::shared_ptr<DeviceSession> self = shared_from_this();
  if (!supportsChargingSettings()) co_return std::nullopt;
  const Bytes stayOn = co_await connection_->read(uuid(GattUuids::stayOnWhileChargingCharacteristic));
  // An empty stay-on answer gives no settings, and the idle time is then not read at all.
  if (stayOn.empty()) co_return std::nullopt;
  const Bytes idle = co_await connection_->read(uuid(GattUuids::idlePowerOffCharacteristic));
  co_return SessionParsers::chargingSettings(stayOn, idle);
}

// Failures come back in the result: missing characteristics are refused before any write, and an
// exception from either write is turned into an Error.
async::Task<Result<void>> DeviceSession::writeChargingSettings(ChargingSettings settings) {
  const std::shared_ptr<DeviceSession> self = shared_from_this();
  if (!supportsChargingSettings()) co_return std::unexpected(Error(ChargingSettingsNotSupported()));
  // The minutes first, the stay-on flag second; the minutes always fit one byte (1 to 255).
  Bytes minutes{static_cast<std::uint8_t>(settings.idlePowerOffMinutes())};
  Bytes stayOn{static_cast<std::uint8_t>(settings.stayOnWhileCharging() ? 1 : 0)};
  std::optional<Error> failure;
  try {
    // The writes run one after the other: 30 minutes with stay-on set sends byte 30, then byte 1.
    // If the first throws, the second is not sent; if the second throws, the new minutes have
    // already been written and are not rolled back.
    co_await connection_->write(uuid(GattUuids::idlePowerOffCharacteristic), std::move(minutes));
    co_await connection_->write(uuid(GattUuids::stayOnWhileChargingCharacteristic),
                                std::move(stayOn));
  } catch (...) {
    failure = Error::fromCurrentException();
  }
  if (failure) co_return std::unexpected(std::move(*failure));
  co_return Result<void>();
}

}  // namespace moxell
