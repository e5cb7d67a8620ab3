#pragma once

// EventLog: the reports of a BluezCentral and its peripherals as readable lines, recorded from
// the transport's queue and awaited from the test thread (real threads, the real clock: waits
// end on the awaited line or after a deadline, never by a fixed sleep).
//
// Lines: "state 5", "discover <name> <rssi>", "connect <request>", "fail <request> <error>",
// "disconnect <request> <error|->", "services <request> <error|->", "characteristics <uuid>
// <count> <request> <error|->", "value <uuid> <hex> <request> <error|->", "write <uuid>
// <request> <error|->", "notifying <uuid> <request> <error|->". <error> is the PlatformError as
// "domain(code): description"; <uuid> the first group of the uuid.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/bluetooth/CentralManagerDelegate.h"
#include "platform/bluetooth/Peripheral.h"
#include "platform/bluetooth/PeripheralDelegate.h"

namespace moxell::testing {

class EventLog : public bluetooth::CentralManagerDelegate, public bluetooth::PeripheralDelegate {
 public:
  static std::string text(const std::optional<bluetooth::PlatformError>& error) {
    if (!error) return "-";
    std::ostringstream out;
    out << *error;
    return out.str();
  }
  static std::string hex(const std::vector<std::uint8_t>& bytes) {
    std::string out;
    char digits[3];
    for (std::uint8_t b : bytes) {
      std::snprintf(digits, sizeof digits, "%02X", b);
      out += digits;
    }
    return out.empty() ? "empty" : out;
  }
  static std::string shortUuid(const bluetooth::Uuid& uuid) { return uuid.toString().substr(0, 8); }

  // The lines so far.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // The lines so far that start with `prefix`.
  std::vector<std::string> linesStartingWith(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const std::string& line : lines()) {
      if (line.starts_with(prefix)) out.push_back(line);
    }
    return out;
  }
  // Waits (5 s at most) until some line starts with `prefix`; that line, or nullopt.
  std::optional<std::string> waitFor(const std::string& prefix, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lock(mutex_);
    std::optional<std::string> found;
    changed_.wait_for(lock, limit, [&] {
      for (const std::string& line : lines_) {
        if (line.starts_with(prefix)) {
          found = line;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }
  // The last peripheral reported by didDiscover.
  std::shared_ptr<bluetooth::Peripheral> discovered() const {
    std::lock_guard lock(mutex_);
    return discovered_;
  }
  // Lets go of it (a central may forget a peripheral no one holds).
  void forgetDiscovered() {
    std::lock_guard lock(mutex_);
    discovered_.reset();
  }
  // Runs on the queue after each report (a test's reaction, e.g. the next request).
  void setOnEvent(std::function<void(const std::string&)> onEvent) {
    std::lock_guard lock(mutex_);
    onEvent_ = std::move(onEvent);
  }

  void didUpdateState(bluetooth::ManagerState state) override {
    add("state " + std::to_string(static_cast<int>(state)));
  }
  void didDiscover(const std::shared_ptr<bluetooth::Peripheral>& peripheral,
                   const bluetooth::AdvertisementData& advertisement, std::int64_t rssi) override {
    {
      std::lock_guard lock(mutex_);
      discovered_ = peripheral;
    }
    add("discover " + advertisement.localName().value_or("?") + " " + std::to_string(rssi));
  }
  void didConnect(const std::shared_ptr<bluetooth::Peripheral>&, bluetooth::RequestId id) override {
    add("connect " + std::to_string(id.value()));
  }
  void didFailToConnect(const std::shared_ptr<bluetooth::Peripheral>&, bluetooth::RequestId id,
                        const std::optional<bluetooth::PlatformError>& error) override {
    add("fail " + std::to_string(id.value()) + " " + text(error));
  }
  void didDisconnect(const std::shared_ptr<bluetooth::Peripheral>&, bluetooth::RequestId id,
                     const std::optional<bluetooth::PlatformError>& error) override {
    add("disconnect " + std::to_string(id.value()) + " " + text(error));
  }
  void didDiscoverServices(bluetooth::Peripheral&, bluetooth::RequestId id,
                           const std::optional<bluetooth::PlatformError>& error) override {
    add("services " + std::to_string(id.value()) + " " + text(error));
  }
  void didDiscoverCharacteristics(bluetooth::Peripheral&, const bluetooth::Service& service, bluetooth::RequestId id,
                                  const std::optional<bluetooth::PlatformError>& error) override {
    add("characteristics " + shortUuid(service.uuid()) + " " + std::to_string(service.characteristics().size()) +
        " " + std::to_string(id.value()) + " " + text(error));
  }
  void didUpdateValue(bluetooth::Peripheral&, const bluetooth::Characteristic& c, const std::vector<std::uint8_t>& value,
                      bluetooth::RequestId id, const std::optional<bluetooth::PlatformError>& error) override {
    add("value " + shortUuid(c.uuid()) + " " + hex(value) + " " + std::to_string(id.value()) + " " + text(error));
  }
  void didWriteValue(bluetooth::Peripheral&, const bluetooth::Characteristic& c, bluetooth::RequestId id,
                     const std::optional<bluetooth::PlatformError>& error) override {
    add("write " + shortUuid(c.uuid()) + " " + std::to_string(id.value()) + " " + text(error));
  }
  void didUpdateNotificationState(bluetooth::Peripheral&, const bluetooth::Characteristic& c, bluetooth::RequestId id,
                                  const std::optional<bluetooth::PlatformError>& error) override {
    add("notifying " + shortUuid(c.uuid()) + " " + std::to_string(id.value()) + " " + text(error));
  }

 private:
  void add(std::string line) {
    std::function<void(const std::string&)> onEvent;
    {
      std::lock_guard lock(mutex_);
      lines_.push_back(line);
      onEvent = onEvent_;
    }
    changed_.notify_all();
    if (onEvent) onEvent(line);
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  std::shared_ptr<bluetooth::Peripheral> discovered_;
  std::function<void(const std::string&)> onEvent_;
};

}  // namespace moxell::testing
