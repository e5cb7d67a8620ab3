/*
 * Runs GATT operations against a headset model and decides when and how each one ends. An
 * operation passes through exchange(): admit() logs it, applies any fault and usually delivers it
 * to the headset, then registerPending() parks the caller until complete() or dropLink() resumes
 * it. Notifications come in through Sink and go to the newest subscriber of their characteristic.
 * mutex_ guards the shared state and is released before the headset, a continuation or a stream is
 * called, since those calls may lead back here.
 */
#include "sim/SimulatedConnection.h"

#include <utility>
#include <vector>

#include "core/support/Error.h"

namespace moxell::sim {

// The headset's way back to the connection: held by the headset weakly, holding the connection
// weakly, so that neither keeps the other alive.
class SimulatedConnection::Sink final : public HeadsetLink {
 public:
  std::weak_ptr<SimulatedConnection> owner;

  void onNotification(const std::string& characteristic, Bytes value) override {
    if (std::shared_ptr<SimulatedConnection> connection = owner.lock()) {
      connection->notificationArrived(characteristic, std::move(value));
    }
  }

  void onHeadsetDisconnect(const std::string& reason) override {
    // The headset may call this while deliver() is still inside it. The operation being delivered
    // is not pending yet, so registerPending() finds the link down and fails it with this reason.
    if (std::shared_ptr<SimulatedConnection> connection = owner.lock()) connection->dropLink(reason);
  }
};

namespace {

// deliver() asks for a word only after an ATT error, which can come from a read, a write or a
// setNotify, so the default stands for the two write kinds.
std::string_view answerWord(OperationKind kind) {
  switch (kind) {
    case OperationKind::read: return "read";
    case OperationKind::setNotify: return "setNotify";
    default: return "write";
  }
}

bool namesCharacteristic(OperationKind kind) {
  return kind == OperationKind::read || kind == OperationKind::write ||
         kind == OperationKind::writeWithoutResponse || kind == OperationKind::setNotify;
}

}  // namespace

std::shared_ptr<SimulatedConnection> SimulatedConnection::create(std::shared_ptr<HeadsetModel> headset,
                                                                 async::Runtime& runtime,
                                                                 std::optional<DeviceId> id) {
  // The identity is taken before `headset` is moved into the constructor; afterwards the pointer
  // would be empty.
  DeviceId identity = id ? std::move(*id) : DeviceId(headset->identifier());
  std::shared_ptr<SimulatedConnection> connection(
      new SimulatedConnection(std::move(headset), runtime, std::move(identity)));
  // The sink needs a weak pointer to the finished connection, which does not exist inside the
  // constructor. The owner is set before attach(), so the first callback already finds it.
  connection->sink_ = std::make_shared<Sink>();
  connection->sink_->owner = connection;
  connection->headset_->attach(connection->sink_);
  return connection;
}

SimulatedConnection::SimulatedConnection(std::shared_ptr<HeadsetModel> headset,
                                         async::Runtime& runtime, DeviceId id)
    : headset_(std::move(headset)),
      id_(std::move(id)),
      queue_(runtime),
      connected_(std::make_shared<CurrentValue<bool>>(true)),
      link_(std::make_shared<CurrentValue<LinkInfo>>(
          LinkInfo(23, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt))) {}

// The raw pointer names which link to detach. After a link loss dropLink() has already detached
// the same sink, so the headset is asked a second time.
SimulatedConnection::~SimulatedConnection() { headset_->detach(sink_.get()); }

bool SimulatedConnection::has(std::string_view characteristic) const {
  return headset_->has(characteristic);
}

async::Task<void> SimulatedConnection::discoverServices() {
  co_await exchange(LoggedOperation::discoverServices());
}

async::Task<std::int64_t> SimulatedConnection::requestMtu(std::int64_t wanted) {
  const Reply reply = co_await exchange(LoggedOperation::requestMtu(wanted));
  // Reached only on success: when exchange() throws, link() keeps its previous MTU.
  link_->update([&](LinkInfo& info) { info.setMtu(reply.mtu); });
  co_return reply.mtu;
}

async::Task<Bytes> SimulatedConnection::read(std::string characteristic) {
  Reply reply = co_await exchange(LoggedOperation::read(characteristic));
  co_return std::move(reply.bytes);
}

async::Task<void> SimulatedConnection::write(std::string characteristic, Bytes value) {
  co_await exchange(LoggedOperation::write(characteristic, std::move(value)));
}

async::Task<void> SimulatedConnection::setNotify(std::string characteristic, bool enable) {
  co_await exchange(LoggedOperation::setNotify(characteristic, enable));
}

async::Task<void> SimulatedConnection::requestHighThroughput() {
  co_await exchange(LoggedOperation::requestHighThroughput());
}

async::Task<void> SimulatedConnection::disconnect() {
  co_await exchange(LoggedOperation::disconnect());
}

async::Task<SimulatedConnection::Reply> SimulatedConnection::exchange(LoggedOperation op) {
  // Keeps the connection alive until the operation has ended.
  const std::shared_ptr<SimulatedConnection> self = shared_from_this();
  Plan plan = admit(op);
  std::optional<Answer> answer = std::move(plan.immediate);
  if (!answer) {
    // The plan is captured by reference and moved on from there; it lives in this coroutine's
    // frame, which stays in place while the caller waits.
    auto wait = [this, &plan](async::Continuation<Answer> continuation) {
      registerPending(std::move(plan), std::move(continuation));
    };
    Answer waited = co_await async::withContinuation<Answer>(wait);
    answer = std::move(waited);
  }
  // Failures travel as values up to this point and become exceptions only here, in the caller's
  // own coroutine.
  if (!answer->has_value()) throw Error(std::move(answer->error()));
  co_return std::move(answer->value());
}

SimulatedConnection::Plan SimulatedConnection::admit(const LoggedOperation& op) {
  std::optional<FaultEffect<MoxellError>> effect;
  std::uint64_t delayNs = 0;
  {
    std::lock_guard lock(mutex_);
    // Logging and fault matching come before the link check, so an operation on a dead link is
    // still logged and offered to the faults, though a matched effect is then ignored.
    log_.append(op);
    effect = faults_.match(op.kind, namesCharacteristic(op.kind) ? op.characteristic : std::string());
    delayNs = answerDelayNs_;
    if (!linkUp_) {
      Plan plan;
      plan.immediate = op.kind == OperationKind::disconnect
                           ? Answer(Reply{})
                           : Answer(std::unexpected(MoxellError::notConnected()));
      return plan;
    }
  }
  using Kind = FaultEffect<MoxellError>::Kind;
  Plan plan;
  // Delays add up: an answer delay of 1000 and a fault delay of 500 give 1500, and a radio delay
  // of 200 makes it 1700 when the headset's own answer is used.
  plan.delayNs = delayNs + (effect ? effect->delayNs : 0);
  HeadsetModel::AnswerTiming radio;
  if (!effect || effect->kind == Kind::answer) {
    if (op.kind == OperationKind::disconnect) {
      // dropLink() locks mutex_ itself, so it has to come after the locked block above. This
      // operation is not in pending_ and needs its own success answer.
      dropLink("device disconnected");
      plan.immediate = Answer(Reply{});
    } else {
      plan.answer = deliver(op, radio);
      // The radio's time on top: link jitter, or a headset that never acknowledges.
      plan.delayNs += radio.delayNs;
      if (!radio.answered) plan.answer.reset();
    }
  } else if (effect->kind == Kind::fail) {
    // The headset takes the operation, but its result and timing are discarded: the caller sees
    // the fault's error.
    if (effect->drop == LinkDrop::afterDelivery) deliver(op, radio);
    plan.answer = Answer(std::unexpected(*effect->error));
  } else if (effect->kind == Kind::noAnswer) {
    // Neither an answer nor a drop reason is set, so the operation stays pending until something
    // else drops the link.
    deliver(op, radio);
  } else {
    if (effect->drop == LinkDrop::afterDelivery) deliver(op, radio);
    // The general answer delay counts here too: with 1000 set and no fault delay, the drop still
    // comes 1000 ns later.
    if (plan.delayNs == 0) {
      dropLink(effect->reason);
      plan.immediate = Answer(std::unexpected(MoxellError::disconnected(effect->reason)));
    } else {
      // No answer is needed: when the link drops, dropLink() fails this operation along with the
      // others that are pending.
      plan.dropReason = effect->reason;
    }
  }
  return plan;
}

SimulatedConnection::Answer SimulatedConnection::deliver(const LoggedOperation& op,
                                                         HeadsetModel::AnswerTiming& radio) {
  if (namesCharacteristic(op.kind) && !headset_->has(op.characteristic)) {
    return std::unexpected(MoxellError::notConnected());
  }
  // Starts as success and is replaced only by an ATT error, so kinds without a case below return
  // an empty Reply.
  AttResult<void> done;
  Reply reply;
  switch (op.kind) {
    case OperationKind::read: {
      AttResult<Bytes> value = headset_->read(op.characteristic, &radio);
      if (!value) {
        done = std::unexpected(value.error());
      } else {
        reply.bytes = std::move(*value);
      }
      break;
    }
    case OperationKind::write:
    case OperationKind::writeWithoutResponse:
      done = headset_->write(op.characteristic, op.bytes, op.kind == OperationKind::write, &radio);
      break;
    case OperationKind::setNotify:
      done = headset_->setNotify(op.characteristic, op.bytes.at(0) != 0, &radio);
      break;
    case OperationKind::requestMtu: {
      std::optional<std::int64_t> fixed;
      {
        std::lock_guard lock(mutex_);
        // Copied under the lock so that the headset is called without it. A fixed answer bypasses
        // the headset's exchange altogether.
        fixed = mtuAnswer_;
      }
      // The logged operation carries the MTU as two bytes, low byte first: 5 and 2 give 5 + 512 =
      // 517.
      const std::int64_t wanted = op.bytes.at(0) | (op.bytes.at(1) << 8);
      reply.mtu = fixed ? *fixed : headset_->exchangeMtu(wanted);
      break;
    }
    default:
      break;
  }
  if (!done) {
    return std::unexpected(
        MoxellError::gattError(done.error().code(), std::string(answerWord(op.kind))));
  }
  return reply;
}

void SimulatedConnection::registerPending(Plan plan, async::Continuation<Answer> continuation) {
  std::uint64_t pendingId = 0;
  std::string reason;
  {
    std::lock_guard lock(mutex_);
    // Checking the link and adding the entry under one lock leaves no gap: either dropLink() finds
    // the entry, or this code sees the link down and uses its reason.
    if (linkUp_) {
      pendingId = nextPendingId_++;
      pending_.emplace(pendingId, continuation);
    } else {
      reason = dropReason_;
    }
  }
  // Ids start at 1, so 0 means that nothing was registered.
  if (pendingId == 0) {
    // The link dropped between the operation's admission and its wait.
    continuation.resume(Answer(std::unexpected(MoxellError::disconnected(reason))));
    return;
  }
  // The blocks hold the connection weakly; it is the waiting coroutine that keeps it alive.
  std::weak_ptr<SimulatedConnection> weak = weak_from_this();
  std::move_only_function<void()> block;
  if (plan.answer) {
    block = [weak, pendingId, answer = std::move(*plan.answer)]() mutable {
      if (std::shared_ptr<SimulatedConnection> self = weak.lock()) {
        self->complete(pendingId, std::move(answer));
      }
    };
  } else if (plan.dropReason) {
    block = [weak, reason = std::move(*plan.dropReason)] {
      if (std::shared_ptr<SimulatedConnection> self = weak.lock()) self->dropLink(reason);
    };
  } else {
    return;  // never answered
  }
  if (plan.delayNs == 0) {
    // Even without a delay the answer goes through the queue, so the caller is not resumed from
    // inside its own call.
    queue_.async(std::move(block));
  } else {
    queue_.asyncAfter(plan.delayNs, std::move(block));
  }
}

void SimulatedConnection::complete(std::uint64_t pendingId, Answer answer) {
  async::Continuation<Answer> continuation;
  {
    std::lock_guard lock(mutex_);
    auto it = pending_.find(pendingId);
    // Whoever removes the entry resumes the caller. This keeps a continuation from being resumed
    // twice when an answer and a link loss race.
    if (it == pending_.end()) return;  // already failed by a link loss
    continuation = std::move(it->second);
    pending_.erase(it);
  }
  continuation.resume(std::move(answer));
}

void SimulatedConnection::dropLink(std::string reason) {
  std::map<std::uint64_t, async::Continuation<Answer>> failed;
  {
    std::lock_guard lock(mutex_);
    // The first drop wins: a later one changes neither the reason nor connected().
    if (!linkUp_) return;
    linkUp_ = false;
    dropReason_ = reason;
    failed.swap(pending_);
  }
  // Set before the waiting callers resume, so that code handling their failure already sees
  // connected() as false.
  connected_->setValue(false);
  headset_->detach(sink_.get());
  for (auto& [pendingId, continuation] : failed) {
    continuation.resume(Answer(std::unexpected(MoxellError::disconnected(reason))));
  }
}

void SimulatedConnection::notificationArrived(const std::string& characteristic, Bytes value) {
  async::StreamFeeder<Bytes> subscriber;
  {
    std::lock_guard lock(mutex_);
    if (!linkUp_) return;
    auto current = subscriberOf_.find(characteristic);
    // A value without a current subscriber is discarded, not kept for a later observe().
    if (current == subscriberOf_.end()) return;
    auto it = subscriptions_.find(current->second);
    if (it == subscriptions_.end()) return;
    subscriber = it->second;
  }
  subscriber.yield(std::move(value));
}

async::AsyncStream<Bytes> SimulatedConnection::observe(std::string_view characteristic) {
  auto [stream, feeder] = async::AsyncStream<Bytes>::makeStream();
  std::uint64_t subscriptionId = 0;
  {
    std::lock_guard lock(mutex_);
    subscriptionId = nextSubscriptionId_++;
    subscriptions_.emplace(subscriptionId, feeder);
    // Replaces the characteristic's subscriber but leaves the older feeder in subscriptions_,
    // which keeps the older stream open.
    subscriberOf_[std::string(characteristic)] = subscriptionId;
  }
  std::weak_ptr<SimulatedConnection> weak = weak_from_this();
  // A strong pointer here would form a cycle, as the connection holds the feeder and the feeder
  // this callback.
  feeder.onTermination([weak, subscriptionId](async::StreamTermination) {
    if (std::shared_ptr<SimulatedConnection> self = weak.lock()) self->endSubscription(subscriptionId);
  });
  return std::move(stream);
}

void SimulatedConnection::endSubscription(std::uint64_t subscriptionId) {
  async::StreamFeeder<Bytes> ended;
  {
    std::lock_guard lock(mutex_);
    auto it = subscriptions_.find(subscriptionId);
    if (it == subscriptions_.end()) return;
    ended = std::move(it->second);
    subscriptions_.erase(it);
    // Removes the characteristic only if it still points to this subscription. If streams 1 and 2
    // observe the same one, ending 1 leaves 2 subscribed.
    std::erase_if(subscriberOf_, [&](const auto& entry) { return entry.second == subscriptionId; });
  }
  // `ended` is dropped here, outside the mutex.
}

void SimulatedConnection::addFault(Fault fault) {
  std::lock_guard lock(mutex_);
  faults_.add(std::move(fault));
}

void SimulatedConnection::clearFaults() {
  std::lock_guard lock(mutex_);
  // Operations already admitted keep their plan, so a delayed failure or drop still happens.
  faults_.clear();
}

void SimulatedConnection::dropLinkAt(std::int64_t n, std::string reason) {
  addFault(Fault::dropLink(FaultMatch::nth(n), LinkDrop::beforeDelivery, std::move(reason)));
}

void SimulatedConnection::setMtuAnswer(std::optional<std::int64_t> mtu) {
  std::lock_guard lock(mutex_);
  mtuAnswer_ = mtu;
}

void SimulatedConnection::setAnswerDelayNs(std::uint64_t delayNs) {
  std::lock_guard lock(mutex_);
  // Applies to operations admitted from now on; those already waiting keep their delay.
  answerDelayNs_ = delayNs;
}

std::uint64_t SimulatedConnection::answerDelayNs() const {
  std::lock_guard lock(mutex_);
  return answerDelayNs_;
}

OperationLog SimulatedConnection::log() const {
  std::lock_guard lock(mutex_);
  return log_;
}

std::size_t SimulatedConnection::pendingCount() const {
  std::lock_guard lock(mutex_);
  // Operations that end at once are never counted, because they do not enter pending_.
  return pending_.size();
}

bool SimulatedConnection::isObserved(std::string_view characteristic) const {
  std::lock_guard lock(mutex_);
  // The map's std::less<> comparator allows the lookup by string_view without building a string.
  return subscriberOf_.contains(characteristic);
}

}  // namespace moxell::sim
