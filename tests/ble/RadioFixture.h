#pragma once

// Test support for the transport: a simulated radio on the simulated runtime, the transport on
// it, and helpers that run a task to its end and collect a stream.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "ble/CoreBluetoothTransport.h"
#include "ble/PeripheralConnection.h"
#include "core/support/Error.h"
#include "platform/async/BlockOn.h"
#include "platform/async/SimulatedRuntime.h"
#include "platform/async/TaskHandle.h"
#include "platform/bluetooth/CentralManager.h"
#include "sim/HeadsetModel.h"
#include "sim/SimulatedCentral.h"

namespace moxell::testing {

// The MoxellError a task fails with; absent when it succeeds. Any other failure is rethrown.
template <class T>
std::optional<MoxellError> failureOf(async::Runtime& runtime, async::Task<T> task) {
  try {
    async::blockOn(runtime, std::move(task));
  } catch (const Error& e) {
    if (const MoxellError* m = e.as<MoxellError>()) return *m;
    throw;
  }
  return std::nullopt;
}

// Waits for the task's end (its value discarded): failureOf(runtime, endOf(handle)).
template <class T>
async::Task<void> endOf(async::TaskHandle<T> handle) {
  co_await handle.value();
}

// Appends every element of `stream` to `out` until the stream ends or the task is cancelled.
template <class T>
async::Task<void> collect(async::AsyncStream<T> stream, std::shared_ptr<std::vector<T>> out) {
  while (std::optional<T> v = co_await stream.next()) out->push_back(std::move(*v));
}

// A stream's elements as they arrive, gathered by a task of its own until stop().
template <class T>
class Collected {
 public:
  Collected(async::Runtime& runtime, async::AsyncStream<T> stream)
      : items_(std::make_shared<std::vector<T>>()), task_(async::spawn(runtime, collect(std::move(stream), items_))) {}
  ~Collected() { stop(); }
  const std::vector<T>& items() const { return *items_; }
  // Ends the subscription (the consumer stops listening).
  void stop() { task_.cancel(); }

 private:
  std::shared_ptr<std::vector<T>> items_;
  async::TaskHandle<void> task_;
};

class RadioFixture : public ::testing::Test {
 protected:
  explicit RadioFixture(sim::SimulatedCentral::Options options = {})
      : radio(sim::SimulatedCentral::create(runtime, options)) {}

  // Hosts a headset and returns its DeviceId text.
  std::string host(std::shared_ptr<sim::HeadsetModel> headset) { return radio->host(std::move(headset)).toString(); }

  // The transport, made on first use; `central` is the manager it was given.
  std::shared_ptr<CoreBluetoothTransport>& transport() {
    if (!transport_) {
      bluetooth::CentralManagerFactory make = radio->managerFactory();
      transport_ = CoreBluetoothTransport::create(
          [this, make](std::weak_ptr<bluetooth::CentralManagerDelegate> delegate, async::SerialQueue queue) {
            central = make(std::move(delegate), std::move(queue));
            return central;
          });
    }
    return transport_;
  }

  // Connects and gives the kit's connection object.
  std::shared_ptr<PeripheralConnection> connect(const std::string& id) {
    std::shared_ptr<GattConnection> c = async::blockOn(runtime, transport()->connect(DeviceId(id)));
    return std::dynamic_pointer_cast<PeripheralConnection>(c);
  }

  async::SimulatedRuntime runtime{17};
  std::shared_ptr<sim::SimulatedCentral> radio;
  std::shared_ptr<bluetooth::CentralManager> central;

 private:
  std::shared_ptr<CoreBluetoothTransport> transport_;
};

}  // namespace moxell::testing
