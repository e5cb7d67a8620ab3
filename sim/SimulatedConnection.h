#pragma once

// SimulatedConnection: a GattConnection straight onto a HeadsetModel, on a given runtime, with
// fault injection and a log of every operation. The session and client tests run on it.
//
//   async::SimulatedRuntime sim(1);
//   auto headset = HeadsetModel::create(DeviceModel::piko);
//   auto connection = SimulatedConnection::create(headset, sim);
//   connection->addFault(SimulatedConnection::Fault::fail(
//       FaultMatch::on(OperationKind::read, GattUuids::serialNumberCharacteristic),
//       MoxellError::gattError(2, "read")));
//   connection->dropLinkAt(5);                       // the fifth operation from now drops the link
//   connection->addFault(SimulatedConnection::Fault::failAfterDelivery(     // the headset takes the
//       FaultMatch::on(OperationKind::write, GattUuids::firmwareUpdateControlCharacteristic),
//       MoxellError::timeout("write Firmware Update Control Characteristic")));  // write; caller fails
//   ... run the code under test ...
//   EXPECT_EQ(connection->log(), expectedExchange);
//
// The GattConnection contract (core/support/GattConnection.h), as kept here:
// - has() is the headset's table at the moment of the call, before and after a link loss.
// - Every operation is logged when called, then offered to the faults (FaultPlan.h; the target
//   is the characteristic for read, write and setNotify, empty for the others). Without a fault
//   the headset handles it at once and the answer arrives through the runtime's executor after
//   answerDelayNs() (0 by default: the caller still passes through the executor once). The
//   operations are independent of each other: one that is late or never answered holds up no
//   other (a central stack's one-request-at-a-time belongs to the simulated central).
// - Failures, thrown as moxell::Error holding a MoxellError:
//     the link is down (after a link loss or disconnect())     notConnected, at once
//     the characteristic is not in the headset's table         notConnected
//     the headset answers with an ATT error                    gattError(code, "read" | "write" | "setNotify")
//     a fault's chosen error                                   that error
//     the link drops while the operation waits                 disconnected(reason)
//   A fault that fires takes the place of the operation's own outcome (a late fault on an absent
//   characteristic delays its notConnected).
// - requestMtu(wanted) answers setMtuAnswer()'s value when set, else the headset's MTU exchange
//   (min(wanted, its maxMtu), at least 23), and then writes it into link().
// - requestHighThroughput() is an operation like the others (logged, faultable), with no effect.
// - A read's answer goes only to the read; a notification arriving meanwhile goes to the
//   characteristic's subscriber, whatever the order of the two.
// - observe(): one subscriber per characteristic; a newer observe() takes over and the older
//   stream stays open receiving nothing until its consumer stops listening. The connection never
//   finishes a notification stream: they stay open across a link loss (nothing arrives after it)
//   and end only when their consumer stops listening or the connection is destroyed.
// - disconnect() drops the link (pending operations fail with disconnected("device
//   disconnected")), detaches from the headset and succeeds; on a link already down it succeeds
//   at once. connected() is false afterwards. A link loss (dropLink(), a dropLink fault) does the
//   same with its reason. The connection cannot be reconnected: a transport makes a new one.
//
// - disconnect() takes effect at once: a late fault matching it does not delay it.
// - The headset's own timing adds to the answer delay: its link jitter (HeadsetModel::
//   setLinkJitter), or no answer at all for a request it never acknowledges. A headset that ends
//   the link (a restart, a stream fault) drops it like dropLink(reason).
//
// Creating a connection attaches it to the headset as the headset's one link (an earlier link
// of that headset then receives no more notifications); destroying it detaches it. Operations
// keep the connection alive while they run, so one that is never answered keeps it until its
// link drops or its runtime is destroyed (which cleans up the waiting task).
//
// Thread safety: every member may be called from any thread or task. One mutex guards the link
// state, the log, the faults, the pending operations and the subscriptions; it is never held
// while calling the headset, resuming a caller or feeding a stream.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/support/GattConnection.h"
#include "core/support/MoxellError.h"
#include "platform/async/Continuation.h"
#include "platform/async/Runtime.h"
#include "platform/async/SerialQueue.h"
#include "sim/FaultPlan.h"
#include "sim/HeadsetModel.h"
#include "sim/OperationLog.h"

namespace moxell::sim {

class SimulatedConnection final : public GattConnection,
                                  public std::enable_shared_from_this<SimulatedConnection> {
 public:
  using Fault = sim::Fault<MoxellError>;

  // A connection to `headset` whose answers and delays run on `runtime`. The identity is
  // DeviceId(headset->identifier()) unless `id` is given. The link starts up, MTU 23.
  static std::shared_ptr<SimulatedConnection> create(std::shared_ptr<HeadsetModel> headset,
                                                     async::Runtime& runtime = async::Runtime::current(),
                                                     std::optional<DeviceId> id = std::nullopt);
  ~SimulatedConnection() override;

  // GattConnection.
  DeviceId id() const override { return id_; }
  std::shared_ptr<CurrentValue<bool>> connected() const override { return connected_; }
  std::shared_ptr<CurrentValue<LinkInfo>> link() const override { return link_; }
  bool has(std::string_view characteristic) const override;
  async::Task<void> discoverServices() override;
  async::Task<std::int64_t> requestMtu(std::int64_t wanted) override;
  async::Task<Bytes> read(std::string characteristic) override;
  async::Task<void> write(std::string characteristic, Bytes value) override;
  async::Task<void> setNotify(std::string characteristic, bool enable) override;
  async::Task<void> requestHighThroughput() override;
  async::AsyncStream<Bytes> observe(std::string_view characteristic) override;
  async::Task<void> disconnect() override;

  // Controls.
  // Adds a fault; its occurrences count from now (FaultPlan.h).
  void addFault(Fault fault);
  void clearFaults();
  // The n-th operation from now (n >= 1, any kind) drops the link before reaching the headset.
  void dropLinkAt(std::int64_t n, std::string reason = "device disconnected");
  // Drops the link now: connected() false, pending operations fail with disconnected(reason).
  // No effect when the link is already down.
  void dropLink(std::string reason = "device disconnected");
  // The MTU that requestMtu answers whatever is asked; absent: the headset's exchange.
  void setMtuAnswer(std::optional<std::int64_t> mtu);
  // Simulated time between an operation and its answer, on top of any fault delay.
  void setAnswerDelayNs(std::uint64_t delayNs);
  std::uint64_t answerDelayNs() const;

  // Observations.
  OperationLog log() const;
  // Operations called and not yet ended.
  std::size_t pendingCount() const;
  // Whether `characteristic` has a current subscriber (the newest observe(), still listening).
  bool isObserved(std::string_view characteristic) const;
  const std::shared_ptr<HeadsetModel>& headset() const { return headset_; }

 private:
  class Sink;
  struct Reply {
    Bytes bytes;
    std::int64_t mtu = 0;
  };
  using Answer = std::expected<Reply, MoxellError>;
  // What happens to one operation once admitted.
  struct Plan {
    std::optional<Answer> immediate;  // ends at once with this, without waiting
    std::optional<Answer> answer;     // ends with this after delayNs
    std::optional<std::string> dropReason;  // the link drops after delayNs
    std::uint64_t delayNs = 0;
  };

  SimulatedConnection(std::shared_ptr<HeadsetModel> headset, async::Runtime& runtime, DeviceId id);

  async::Task<Reply> exchange(LoggedOperation op);
  Plan admit(const LoggedOperation& op);
  Answer deliver(const LoggedOperation& op, HeadsetModel::AnswerTiming& radio);
  void registerPending(Plan plan, async::Continuation<Answer> continuation);
  void complete(std::uint64_t pendingId, Answer answer);
  void notificationArrived(const std::string& characteristic, Bytes value);
  void endSubscription(std::uint64_t subscriptionId);

  const std::shared_ptr<HeadsetModel> headset_;
  const DeviceId id_;
  const async::SerialQueue queue_;
  const std::shared_ptr<CurrentValue<bool>> connected_;
  const std::shared_ptr<CurrentValue<LinkInfo>> link_;
  std::shared_ptr<Sink> sink_;

  mutable std::mutex mutex_;
  bool linkUp_ = true;
  std::string dropReason_;
  OperationLog log_;
  FaultPlan<MoxellError> faults_;
  std::optional<std::int64_t> mtuAnswer_;
  std::uint64_t answerDelayNs_ = 0;
  std::uint64_t nextPendingId_ = 1;
  std::map<std::uint64_t, async::Continuation<Answer>> pending_;
  std::uint64_t nextSubscriptionId_ = 1;
  std::map<std::uint64_t, async::StreamFeeder<Bytes>> subscriptions_;
  std::map<std::string, std::uint64_t, std::less<>> subscriberOf_;
};

}  // namespace moxell::sim
