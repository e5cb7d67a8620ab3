// The default members of GattConnection, on a connection that supplies neither.

#include "core/support/GattConnection.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/support/Error.h"
#include "platform/async/BlockOn.h"
#include "platform/async/Cancellation.h"
#include "platform/async/SimulatedRuntime.h"
#include "protocol/GattUuids.h"

namespace moxell {
namespace {

// Seven milliseconds, in nanoseconds.
constexpr std::uint64_t kReadLatencyNs = 7'000'000;

// Reads take kReadLatencyNs of the runtime's clock; a read of an unknown characteristic fails
// with notConnected. Every other call is recorded.
class LatentConnection final : public GattConnection {
 public:
  DeviceId id() const override { return DeviceId("latent"); }
  std::shared_ptr<CurrentValue<bool>> connected() const override { return connected_; }
  std::shared_ptr<CurrentValue<LinkInfo>> link() const override { return link_; }
  // Only the time sync characteristic is known, which makes a battery level read the failing case
  // in the tests below.
  bool has(std::string_view c) const override { return c == GattUuids::timeSyncCharacteristic; }
  async::Task<void> discoverServices() override { calls.push_back("discoverServices"); co_return; }
  async::Task<std::int64_t> requestMtu(std::int64_t wanted) override {
    calls.push_back("requestMtu");
    co_return wanted;
  }
  async::Task<Bytes> read(std::string c) override {
    calls.push_back("read");
    // The delay comes before the lookup, so a read that fails also takes the full latency.
    co_await async::sleepNs(kReadLatencyNs);
    if (!has(c)) throw Error(MoxellError::notConnected());
    co_return Bytes{0x01, 0x02, 0x03};
  }
  async::Task<void> write(std::string, Bytes) override { calls.push_back("write"); co_return; }
  async::Task<void> setNotify(std::string, bool) override {
    calls.push_back("setNotify");
    co_return;
  }
  async::AsyncStream<Bytes> observe(std::string_view) override {
    calls.push_back("observe");
    // Only the stream half of the pair is returned; nothing here ever sends a value through it.
    return async::AsyncStream<Bytes>::makeStream().first;
  }
  async::Task<void> disconnect() override { calls.push_back("disconnect"); co_return; }

  // Call names in the order made, public so that tests can tell which operations a default member
  // used.
  std::vector<std::string> calls;

 private:
  std::shared_ptr<CurrentValue<bool>> connected_ = std::make_shared<CurrentValue<bool>>(true);
  // An MTU of 23, with every other link figure absent.
  std::shared_ptr<CurrentValue<LinkInfo>> link_ = std::make_shared<CurrentValue<LinkInfo>>(
      LinkInfo{23, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt});
};

class GattConnectionTest : public ::testing::Test {
 protected:
  async::SimulatedRuntime sim{2};
  std::shared_ptr<LatentConnection> connection = std::make_shared<LatentConnection>();
};

// Both arguments are held by value in the coroutine frame, so they outlive the suspension inside
// the read. Taking the base class pointer makes the call go through the interface, where the
// default member is found.
async::Task<TimedRead> readTimedOf(std::shared_ptr<GattConnection> c, std::string uuid) {
  TimedRead r = co_await c->readTimed(std::move(uuid));
  co_return r;
}

TEST_F(GattConnectionTest, DefaultReadTimedStampsTheReadWithTheRuntimeClock) {
  // Moves the clock away from its starting point, so a stamp fixed at the start time would not
  // match.
  sim.advanceBy(250);
  const std::uint64_t before = sim.nowNs();
  const TimedRead r =
      async::blockOn(sim, readTimedOf(connection, std::string(GattUuids::timeSyncCharacteristic)));
  EXPECT_EQ(r.value(), (Bytes{0x01, 0x02, 0x03}));
  EXPECT_EQ(r.sentNs(), before);
  // The clock advances only through the simulated sleep, so the two stamps lie exactly 7,000,000
  // ns apart and can be compared without a tolerance.
  EXPECT_EQ(r.receivedNs(), before + kReadLatencyNs);
  // A single entry shows that the default member is built on one ordinary read and touches nothing
  // else.
  EXPECT_EQ(connection->calls, std::vector<std::string>{"read"});
}

TEST_F(GattConnectionTest, DefaultReadTimedFailsWithTheReadsError) {
  try {
    async::blockOn(sim, readTimedOf(connection, std::string(GattUuids::batteryLevelCharacteristic)));
    // Without this line the test would pass silently if no error were thrown.
    ADD_FAILURE() << "readTimed succeeded";
  } catch (const Error& e) {
    EXPECT_EQ(e.description(), "notConnected");
  }
}

TEST_F(GattConnectionTest, DefaultRequestHighThroughputSucceedsWithoutEffect) {
  // The connection is a parameter rather than a capture: parameters are copied into the coroutine
  // frame, while captures stay in the lambda object, which would then have to outlive the task.
  auto request = [](std::shared_ptr<GattConnection> c) -> async::Task<void> {
    co_await c->requestHighThroughput();
  };
  const std::uint64_t before = sim.nowNs();
  async::blockOn(sim, request(connection));
  EXPECT_TRUE(connection->calls.empty());
  // An unchanged clock shows that the default did not sleep, and the empty call list shows that it
  // used no other operation.
  EXPECT_EQ(sim.nowNs(), before);
}

}  // namespace
}  // namespace moxell
