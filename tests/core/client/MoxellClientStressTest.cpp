// The client and its sessions on the thread pool, for ThreadSanitizer: concurrent connects that
// join, link losses arriving from a plain thread while disconnects run, and disconnectAll.

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "core/client/MoxellClient.h"
#include "core/config/InMemoryConfigStore.h"
#include "core/session/DeviceSessionInternals.h"
#include "platform/async/BlockOn.h"
#include "platform/async/TaskHandle.h"
#include "platform/async/ThreadPoolRuntime.h"
#include "sim/HeadsetModel.h"
#include "sim/SimulatedTransport.h"

namespace moxell {
namespace {

using SessionResult = Result<std::shared_ptr<DeviceSession>>;

// Takes the session by value, so the coroutine's own copy keeps it alive across every suspension.
// It also returns when the stream ends before `wanted` was seen, so a caller that needs the state
// must check it afterwards.
async::Task<void> untilState(std::shared_ptr<DeviceSession> session, DeviceState wanted) {
  async::AsyncStream<DeviceState> states = session->state()->stream();
  while (std::optional<DeviceState> s = co_await states.next()) {
    if (*s == wanted) co_return;
  }
}

TEST(MoxellClientStressTest, ConcurrentConnectsLinkLossesAndDisconnectsLeaveConsistentSessions) {
  async::ThreadPoolRuntime pool(4);
  async::RuntimeScope scope(pool);
  auto transport = sim::SimulatedTransport::create(pool);
  std::vector<std::shared_ptr<sim::HeadsetModel>> headsets;
  // Four indices times three hardware kinds give 12 headsets, hence 24 connect calls below on a
  // pool of 4 threads.
  for (int index = 1; index <= 4; ++index) {
    for (DeviceHardware hw : {DeviceHardware::pikoV2, DeviceHardware::vario, DeviceHardware::zenta}) {
      headsets.push_back(transport->addHeadset(sim::HeadsetModel::create(hw, index)));
    }
  }
  auto client = MoxellClient::create(transport, std::make_shared<InMemoryConfigStore>());

  std::vector<async::TaskHandle<SessionResult>> connects;
  for (const auto& h : headsets) {
    const DiscoveredDevice device(DeviceId(h->identifier()), h->advertisedName(), h->model(), 0);
    // Two connects per headset are spawned back to back, so the second can overlap the first. They
    // land at positions 2k and 2k + 1 for headset k, and the loop that collects the results relies
    // on that pairing.
    connects.push_back(async::spawn(pool, client->connect(device)));
    connects.push_back(async::spawn(pool, client->connect(device)));
  }
  std::vector<std::shared_ptr<DeviceSession>> sessions;
  for (std::size_t i = 0; i < connects.size(); i += 2) {
    const SessionResult a = connects[i].wait();
    const SessionResult b = connects[i + 1].wait();
    ASSERT_TRUE(a.has_value()) << a.error();
    ASSERT_TRUE(b.has_value()) << b.error();
    // Compares the pointers: both callers must get the same session object, not two for one
    // headset.
    EXPECT_EQ(*a, *b);
    // One session per pair keeps sessions[k] matched to headsets[k]; the link drops and the final
    // checks index by it.
    sessions.push_back(*a);
  }
  EXPECT_EQ(client->sessions()->value().size(), headsets.size());

  // Even headsets lose their link (from a plain thread) while the odd ones are disconnected.
  std::vector<async::TaskHandle<void>> disconnects;
  // Captures by reference, so `sessions` and `headsets` must stay unchanged until the join.
  std::thread dropper([&] {
    for (std::size_t i = 0; i < headsets.size(); i += 2) {
      transport->lastConnection(sessions[i]->id())->dropLink();
    }
  });
  for (std::size_t i = 1; i < sessions.size(); i += 2) {
    disconnects.push_back(async::spawn(pool, client->disconnect(sessions[i]->id())));
  }
  dropper.join();
  for (const auto& d : disconnects) d.wait();
  // Joining the thread only shows that dropLink() returned; the sessions may learn of the loss
  // later, on the pool.
  for (std::size_t i = 0; i < sessions.size(); i += 2) {
    async::blockOn(pool, untilState(sessions[i], DeviceState::disconnected()));
  }

  MoxellClient::Sessions expected;
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(sessions[i]->state()->value(), DeviceState::disconnected());
    EXPECT_EQ(DeviceSessionInternals::watcherCount(*sessions[i]), 0u);
    // A lost link leaves the session listed as disconnected, while an explicit disconnect removes
    // it: indices 0, 2, ... 10 remain, 6 of 12.
    if (i % 2 == 0) expected.emplace(sessions[i]->id(), sessions[i]);
  }
  EXPECT_EQ(client->sessions()->value(), expected);

  // The sessions left here are already disconnected, and disconnectAll must still clear them from
  // the map.
  async::blockOn(pool, client->disconnectAll());
  EXPECT_EQ(client->sessions()->value(), MoxellClient::Sessions{});
}

}  // namespace
}  // namespace moxell
