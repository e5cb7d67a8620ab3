// A simulated headset's stream on the thread-pool runtime, for ThreadSanitizer: packets sent
// from plain threads while tasks read the time-sync characteristic, controls change, and the
// link drops.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/support/TimedRead.h"
#include "platform/async/BlockOn.h"
#include "platform/async/TaskHandle.h"
#include "platform/async/ThreadPoolRuntime.h"
#include "protocol/GattUuids.h"
#include "protocol/TimeSyncBlock.h"
#include "sim/HeadsetModel.h"
#include "sim/SimulatedConnection.h"

namespace moxell::sim {
namespace {

const std::string kStreamData(GattUuids::streamDataCharacteristic);
const std::string kStreamControl(GattUuids::streamControlCharacteristic);
const std::string kTimeSync(GattUuids::timeSyncCharacteristic);
// Three senders with 400 packets each make 1200, the count both tests are built on.
constexpr int kSenders = 3;
constexpr int kPacketsPerSender = 400;

// The counters of the packets received until `count` have arrived or the task is cancelled.
async::Task<std::vector<std::uint32_t>> counters(async::AsyncStream<Bytes> stream, std::size_t count) {
  std::vector<std::uint32_t> values;
  while (values.size() < count) {
    std::optional<Bytes> p = co_await stream.next();
    if (!p) break;
    // The counter takes the four bytes before the packet's last one, low byte first, so a packet
    // must have at least five bytes.
    const std::size_t at = p->size() - 5;
    // The top byte is cast before the shift because a byte is promoted to signed int, and shifting
    // it by 24 could reach the sign bit.
    values.push_back((*p)[at] | ((*p)[at + 1] << 8) | ((*p)[at + 2] << 16) |
                     (static_cast<std::uint32_t>((*p)[at + 3]) << 24));
  }
  co_return values;
}

// The connection is passed as a shared_ptr by value, so the coroutine keeps it alive while it is
// suspended.
async::Task<int> timeSyncReads(std::shared_ptr<SimulatedConnection> c, int count) {
  int parsed = 0;
  for (int i = 0; i < count; ++i) {
    TimedRead read = co_await c->readTimed(kTimeSync);
    if (TimeSyncBlock::parse(read.value())) ++parsed;
  }
  co_return parsed;
}

// Notifications go on before the start command; the other way round, the first packets could be
// sent with nobody listening.
async::Task<void> startStream(std::shared_ptr<SimulatedConnection> c) {
  co_await c->setNotify(kStreamData, true);
  Bytes start{0x01};
  co_await c->write(kStreamControl, start);
}

struct Rig {
  // Declared before the connection that is built on it, so the pool is destroyed after it.
  async::ThreadPoolRuntime pool{4};
  std::shared_ptr<HeadsetModel> headset = HeadsetModel::create(DeviceHardware::vario);
  std::shared_ptr<SimulatedConnection> connection;

  Rig() {
    // Without the timer, packets come only from sendStreamPackets(), which makes their number
    // exact.
    headset->setStreamTimer(false);
    // Jitter without delay: its draws run under the model's mutex from every thread, in no real time.
    headset->setLinkJitter(HeadsetModel::LinkJitterSettings{0, 0, 1});
    connection = SimulatedConnection::create(headset, pool);
  }
  void sendFromThreads(std::atomic<int>& sent) {
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
      senders.emplace_back([&] {
        // Adds what the call returns, not 1: once the link has dropped, calls send nothing and
        // must not count.
        for (int i = 0; i < kPacketsPerSender; ++i) sent += static_cast<int>(headset->sendStreamPackets(1));
      });
    }
    // Changes contact and motion while packets are being built, so that both sides compete for the
    // model's state.
    std::thread controls([&] {
      for (int i = 0; i < 200; ++i) {
        headset->setContact({i % 2 == 0});
        headset->setMotion({static_cast<std::int16_t>(i), 0, 0}, {0, 0, 0});
      }
    });
    for (std::thread& t : senders) t.join();
    controls.join();
  }
};

TEST(HeadsetStreamStress, PacketsFromSeveralThreadsArriveInCounterOrderBesideTimeSyncReads) {
  Rig rig;
  async::blockOn(rig.pool, startStream(rig.connection));
  constexpr std::size_t kTotal = kSenders * kPacketsPerSender;
  // observe() is called here, before a sender starts, so the consumer sees the stream from counter
  // 0.
  auto consumer = async::spawn(rig.pool, counters(rig.connection->observe(kStreamData), kTotal));
  std::vector<async::TaskHandle<int>> readers;
  for (int r = 0; r < 4; ++r) readers.push_back(async::spawn(rig.pool, timeSyncReads(rig.connection, 50)));
  std::atomic<int> sent = 0;
  rig.sendFromThreads(sent);

  // Which thread sends which packet is open, but the counters must still arrive as 0 to 1199
  // without a gap.
  std::vector<std::uint32_t> expected;
  for (std::uint32_t c = 0; c < kTotal; ++c) expected.push_back(c);
  EXPECT_EQ(consumer.wait(), expected);
  for (auto& r : readers) EXPECT_EQ(r.wait(), 50);
  EXPECT_EQ(sent.load(), static_cast<int>(kTotal));
}

TEST(HeadsetStreamStress, ALinkDropWhileThreadsSendEndsTheStreamAfterAnInOrderPrefix) {
  Rig rig;
  async::blockOn(rig.pool, startStream(rig.connection));
  auto consumer = async::spawn(rig.pool, counters(rig.connection->observe(kStreamData), kSenders * kPacketsPerSender));
  std::atomic<int> sent = 0;
  // Drops the link after at least 100 of the 1200 packets, so the loss falls in the middle of
  // sending.
  std::thread dropper([&] {
    while (sent.load() < 100) std::this_thread::yield();
    rig.connection->dropLink("lost");
  });
  rig.sendFromThreads(sent);
  dropper.join();

  EXPECT_FALSE(rig.headset->isStreaming());
  // The stream stays open across the link loss: end the consumer to see what it got.
  consumer.cancel();
  const std::vector<std::uint32_t> received = consumer.wait();
  EXPECT_GE(sent.load(), 100);
  EXPECT_LT(sent.load(), kSenders * kPacketsPerSender);
  // Packets sent around the drop may not reach the consumer, so it can have fewer than were sent.
  // What it did get must still count up from 0 without a hole.
  ASSERT_LE(received.size(), static_cast<std::size_t>(sent.load()));
  for (std::size_t i = 0; i < received.size(); ++i) ASSERT_EQ(received[i], i);
}

}  // namespace
}  // namespace moxell::sim
