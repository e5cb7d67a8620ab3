// SimulatedConnection on the simulated runtime: the GattConnection contract, each fault kind,
// the operation log and the read-versus-notification race.

#include "sim/SimulatedConnection.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "core/support/Error.h"
#include "platform/async/BlockOn.h"
#include "platform/async/SimulatedRuntime.h"
#include "platform/async/TaskHandle.h"
#include "protocol/GattUuids.h"
#include "sim/HeadsetModel.h"

namespace moxell::sim {
namespace {

using async::SimulatedRuntime;

// The MoxellError a task ended with; fails the test when it ended otherwise.
template <class T>
MoxellError errorOf(async::TaskHandle<T>& handle) {
  try {
    handle.wait();
  } catch (const Error& e) {
    if (const MoxellError* m = e.as<MoxellError>()) return *m;
    ADD_FAILURE() << "ended with " << e.description();
    return MoxellError::notConnected();
  }
  ADD_FAILURE() << "ended without an error";
  return MoxellError::notConnected();
}

class SimulatedConnectionTest : public ::testing::Test {
 protected:
  SimulatedRuntime sim{7};
  std::shared_ptr<HeadsetModel> headset = HeadsetModel::create(DeviceModel::piko);
  std::shared_ptr<SimulatedConnection> connection = SimulatedConnection::create(headset, sim);
};

const std::string kBatteryLevel(GattUuids::batteryLevelCharacteristic);
const std::string kStreamControl(GattUuids::streamControlCharacteristic);

async::Task<void> bringUpLikeExchange(std::shared_ptr<SimulatedConnection> c) {
  co_await c->discoverServices();
  co_await c->requestMtu(512);
  co_await c->requestHighThroughput();
  co_await c->setNotify(kBatteryLevel, true);
  co_await c->read(kBatteryLevel);
  Bytes start{0x01};
  co_await c->write(kStreamControl, start);
  co_await c->disconnect();
}

TEST_F(SimulatedConnectionTest, LogsEveryOperationInOrderWithItsBytes) {
  async::blockOn(sim, bringUpLikeExchange(connection));

  EXPECT_EQ(connection->log(),
            (OperationLog{LoggedOperation::discoverServices(), LoggedOperation::requestMtu(512),
                          LoggedOperation::requestHighThroughput(),
                          LoggedOperation::setNotify(GattUuids::batteryLevelCharacteristic, true),
                          LoggedOperation::read(GattUuids::batteryLevelCharacteristic),
                          LoggedOperation::write(GattUuids::streamControlCharacteristic, Bytes{0x01}),
                          LoggedOperation::disconnect()}));
}

}  // namespace
}  // namespace moxell::sim
