#pragma once

// DeviceSessionInternals: the kit's own way to the members of DeviceSession that hosts must not
// call (writing state, the start claim, the watchers, the configuration write and the
// stream-status checks). Used by the session's helpers in core/session/ and by the kit's tests;
// not installed with the kit's headers, so no host program can include it. Each member forwards
// to the session member of the same name and has its contract (DeviceSession.h).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include "core/session/DeviceSession.h"

namespace moxell {

class DeviceSessionInternals {
 public:
  DeviceSessionInternals() = delete;

  static async::Task<void> writeConfig(DeviceSession& s, DeviceConfig config) {
    return s.writeConfig(std::move(config));
  }
  static async::Task<void> checkConfigAccepted(DeviceSession& s) { return s.checkConfigAccepted(); }
  static async::Task<void> checkStreamStarted(DeviceSession& s) { return s.checkStreamStarted(); }

  static void startWatchers(DeviceSession& s) { s.startWatchers(); }
  static void stopWatchers(DeviceSession& s) { s.stopWatchers(); }
  static std::size_t watcherCount(const DeviceSession& s) { return s.watcherCount(); }

  static void applyBatteryLevelStatus(DeviceSession& s, std::span<const std::uint8_t> bytes) {
    s.applyBatteryLevelStatus(bytes);
  }

  static void markDisconnected(DeviceSession& s) { s.markDisconnected(); }
  static bool swapState(DeviceSession& s, const DeviceState& expect, DeviceState update) {
    return s.swapState(expect, std::move(update));
  }

  static bool claimIfReady(DeviceSession& s) { return s.claimIfReady(); }
  static void releaseStartClaim(DeviceSession& s) { s.releaseStartClaim(); }

  static const DeviceSession::HostClock& hostClockNs(const DeviceSession& s) {
    return s.hostClockNs();
  }
  static const std::shared_ptr<TimeSync>& timeSync(const DeviceSession& s) { return s.timeSync(); }

  static std::int64_t readWireSampleCounter(std::span<const std::uint8_t> packet,
                                            bool digitalInput) {
    return DeviceSession::readWireSampleCounter(packet, digitalInput);
  }
};

}  // namespace moxell
