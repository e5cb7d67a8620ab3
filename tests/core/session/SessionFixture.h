#pragma once

// A session on a simulated headset, on the simulated runtime: the fixture of the session tests.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "core/config/InMemoryConfigStore.h"
#include "core/session/DeviceSession.h"
#include "platform/async/BlockOn.h"
#include "platform/async/SimulatedRuntime.h"
#include "protocol/DeviceConfig.h"
#include "protocol/GattUuids.h"
#include "protocol/PacketCodec.h"
#include "sim/HeadsetModel.h"
#include "sim/OperationLog.h"
#include "sim/SimulatedConnection.h"

namespace moxell {

using sim::FaultMatch;
using sim::LoggedOperation;
using sim::OperationKind;
using sim::OperationLog;
using sim::SimulatedConnection;

class SessionFixture : public ::testing::Test {
 protected:
  // Builds the headset, its connection and the session (not brought up).
  void start(sim::HeadsetSettings settings) {
    headset = sim::HeadsetModel::create(std::move(settings));
    connection = SimulatedConnection::create(headset, runtime);
    session = DeviceSession::create(connection->id(), headset->advertisedName(), headset->model(),
                                    connection, store, DeviceSession::defaultHostClock());
  }
  void start(DeviceHardware hardware) { start(sim::HeadsetSettings::defaults(hardware)); }

  template <class T>
  T run(async::Task<T> task) {
    return async::blockOn(runtime, std::move(task));
  }
  // initialize(), which must succeed; then every task runs until idle.
  void bringUp() {
    const Result<void> up = run(session->initialize());
    ASSERT_TRUE(up.has_value()) << up.error();
    runtime.runUntilIdle();
  }
  // The operations logged after the first `skip` ones.
  OperationLog logAfter(std::size_t skip) const {
    const std::vector<LoggedOperation> all = connection->log().entries();
    return OperationLog(std::vector<LoggedOperation>(all.begin() + static_cast<std::ptrdiff_t>(skip),
                                                     all.end()));
  }

  async::SimulatedRuntime runtime{1};
  std::shared_ptr<InMemoryConfigStore> store = std::make_shared<InMemoryConfigStore>();
  std::shared_ptr<sim::HeadsetModel> headset;
  std::shared_ptr<SimulatedConnection> connection;
  std::shared_ptr<DeviceSession> session;
};

// The MoxellError an Error holds, if it holds one.
inline std::optional<MoxellError> moxellErrorOf(const Error& e) {
  if (const MoxellError* m = e.as<MoxellError>()) return *m;
  return std::nullopt;
}

// `config` with another rate / with every channel inactive (gains kept, which inactive
// channels accept).
inline DeviceConfig withRate(const DeviceConfig& c, std::int64_t srate) {
  return DeviceConfig(c.model(), c.channels(), c.gain(), c.bias(), c.active(), srate,
                      c.impedanceMode());
}
inline DeviceConfig withNoActiveChannel(const DeviceConfig& c) {
  return DeviceConfig(c.model(), c.channels(), c.gain(), c.bias(),
                      std::vector<bool>(c.active().size(), false), c.srate(), c.impedanceMode());
}

}  // namespace moxell
