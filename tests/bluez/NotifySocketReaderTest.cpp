// The reader of AcquireNotify sockets, on socket pairs of its own (no bus).

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/bluetooth/bluez/NotifySocketReader.h"

namespace moxell::bluetooth::bluez {
namespace {

using Token = NotifySocketReader::Token;
using Bytes = std::vector<std::uint8_t>;

// What the reader reported, awaited from the test thread.
class Reports {
 public:
  NotifySocketReader::Callback datagrams() {
    return [this](Token token, Bytes bytes) { add([&] { datagrams_.emplace_back(token, std::move(bytes)); }); };
  }
  NotifySocketReader::ClosedCallback closes() {
    return [this](Token token) { add([&] { closed_.push_back(token); }); };
  }
  bool waitForDatagrams(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(5), [&] { return datagrams_.size() >= count; });
  }
  bool waitForClose() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(5), [&] { return !closed_.empty(); });
  }
  std::vector<std::pair<Token, Bytes>> datagramsSoFar() {
    std::lock_guard lock(mutex_);
    return datagrams_;
  }
  std::vector<Token> closedSoFar() {
    std::lock_guard lock(mutex_);
    return closed_;
  }

 private:
  template <class F>
  void add(F f) {
    {
      std::lock_guard lock(mutex_);
      f();
    }
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<Token, Bytes>> datagrams_;
  std::vector<Token> closed_;
};

struct SocketPair {
  SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0); }
  int daemonEnd() const { return fds[0]; }
  int readerEnd() const { return fds[1]; }
  int fds[2] = {-1, -1};
};

// The daemon closes its end: the reader closes the socket and says so. Linux gives the next
// socket the same number; a remove of the closed socket's token, arriving late, leaves it alone.
TEST(NotifySocketReaderTest, ALateRemoveOfAClosedSocketLeavesTheSocketNowOnItsNumberAlone) {
  Reports reports;
  NotifySocketReader reader;
  SocketPair first;
  const Token closedToken = reader.add(first.readerEnd(), 64, reports.datagrams(), reports.closes());
  ::close(first.daemonEnd());
  ASSERT_TRUE(reports.waitForClose());
  EXPECT_EQ(reports.closedSoFar(), std::vector<Token>{closedToken});

  SocketPair second;
  ASSERT_EQ(second.readerEnd(), first.readerEnd()) << "the number is handed out again (lowest free)";
  const Token token = reader.add(second.readerEnd(), 64, reports.datagrams(), reports.closes());
  EXPECT_NE(token, closedToken);
  reader.remove(closedToken);
  const Bytes notification{0x01, 0x02};
  ASSERT_EQ(::send(second.daemonEnd(), notification.data(), notification.size(), MSG_NOSIGNAL), 2);
  ASSERT_TRUE(reports.waitForDatagrams(1));
  EXPECT_EQ(reports.datagramsSoFar(), (std::vector<std::pair<Token, Bytes>>{{token, notification}}));
  EXPECT_EQ(reports.closedSoFar(), std::vector<Token>{closedToken});
  ::close(second.daemonEnd());
}

// A datagram longer than the socket's maximum arrives cut and is dropped; one of exactly the
// maximum is delivered whole.
TEST(NotifySocketReaderTest, ADatagramLongerThanTheMaximumIsDropped) {
  Reports reports;
  NotifySocketReader reader;
  SocketPair pair;
  const Token token = reader.add(pair.readerEnd(), 100, reports.datagrams(), reports.closes());
  const Bytes longest(100, 0x5A);
  const Bytes cut(101, 0xA5);
  const Bytes last{0x01};
  for (const Bytes& value : {longest, cut, last}) {
    ASSERT_EQ(::send(pair.daemonEnd(), value.data(), value.size(), MSG_NOSIGNAL), static_cast<ssize_t>(value.size()));
  }
  ASSERT_TRUE(reports.waitForDatagrams(2));
  EXPECT_EQ(reports.datagramsSoFar(), (std::vector<std::pair<Token, Bytes>>{{token, longest}, {token, last}}));
  reader.remove(token);
  ::close(pair.daemonEnd());
  EXPECT_EQ(reports.closedSoFar(), std::vector<Token>{});
}

}  // namespace
}  // namespace moxell::bluetooth::bluez
