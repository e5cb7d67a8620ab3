#pragma once

// Faults of a simulated link, described as data so that every link that hosts a HeadsetModel
// (SimulatedConnection, SimulatedTransport's connect, the simulated central) shares one
// vocabulary. The headset model itself never sees them: a fault is what the link does to a
// request instead of, or on top of, handing it to the headset.
//
//   FaultPlan<MoxellError> plan;
//   plan.add(Fault<MoxellError>::fail(FaultMatch::on(OperationKind::write, GattUuids::streamControlCharacteristic),
//                                     MoxellError::timeout("write Stream Control Characteristic")));
//   plan.add(Fault<MoxellError>::dropLink(FaultMatch::nth(3)));        // the third operation from now
//   std::optional<FaultEffect<MoxellError>> effect = plan.match(kind, target);   // per operation
//
// Matching: every operation the link receives is offered to every fault, in the order the faults
// were added. A fault counts the operations it matches (kind, when given, and target, when given)
// from the moment it was added; it fires on its `occurrence`-th match (1 = the first), and on
// every later match too when `repeat` is set. When several faults fire on one operation, the one
// added first decides. The target is the characteristic's UUID text for characteristic
// operations (compared exactly, in the GattUuids form), the service's UUID text for
// `discoverCharacteristics`, the device identifier text for `connect`, and empty for the other
// kinds.
//
// Effects (what the link does with the operation):
//   answer    the headset handles it and answers, after `delayNs` of the runtime's clock;
//   fail      the headset does not get it (with LinkDrop::afterDelivery: it handles it, and its
//             answer is replaced); the operation fails with `error` after `delayNs`;
//   noAnswer  the headset handles it but no answer ever comes; the operation stays pending until
//             the link drops;
//   dropLink  after `delayNs` the link drops with `reason`; the headset gets the operation first
//             only with LinkDrop::afterDelivery. The operation itself and every other pending one
//             fail with MoxellError::disconnected(reason) (or the link's own equivalent).
//
// E is the error type of the link (MoxellError for SimulatedConnection, the platform error for
// the simulated central). Plain values; FaultPlan is not thread-safe: its owner guards it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sim/OperationKind.h"

namespace moxell::sim {

// Which operations a fault applies to.
struct FaultMatch {
  std::optional<OperationKind> kind;   // absent: every kind
  std::optional<std::string> target;   // absent: every target
  std::int64_t occurrence = 1;         // the match that fires, counted from 1
  bool repeat = false;                 // also every later match

  // Every operation of `kind` on `target`, firing on the first match.
  static FaultMatch on(OperationKind kind, std::string_view target) {
    return FaultMatch{kind, std::string(target), 1, false};
  }
  // Every operation of `kind`, whatever its target.
  static FaultMatch on(OperationKind kind) { return FaultMatch{kind, std::nullopt, 1, false}; }
  // The n-th operation of any kind (n counted from 1, from when the fault is added).
  static FaultMatch nth(std::int64_t n) { return FaultMatch{std::nullopt, std::nullopt, n, false}; }

  // The same match firing on its n-th occurrence instead.
  FaultMatch at(std::int64_t n) const {
    FaultMatch m = *this;
    m.occurrence = n;
    return m;
  }
  // The same match firing on every occurrence from its `occurrence`-th on.
  FaultMatch andLater() const {
    FaultMatch m = *this;
    m.repeat = true;
    return m;
  }

  bool matches(OperationKind k, std::string_view t) const {
    return (!kind || *kind == k) && (!target || *target == t);
  }

  friend bool operator==(const FaultMatch&, const FaultMatch&) = default;
};

enum class LinkDrop : std::uint8_t {
  beforeDelivery,  // the headset never sees the operation
  afterDelivery,   // the headset handles it; its answer is lost with the link
};

// What the link does to one operation (see the header comment).
template <class E>
struct FaultEffect {
  enum class Kind : std::uint8_t { answer, fail, noAnswer, dropLink };

  Kind kind = Kind::answer;
  std::uint64_t delayNs = 0;
  std::optional<E> error;         // fail
  std::string reason;             // dropLink
  LinkDrop drop = LinkDrop::beforeDelivery;  // dropLink, and fail (afterDelivery: delivered first)
};

template <class E>
struct Fault {
  FaultMatch match;
  FaultEffect<E> effect;

  // The headset answers normally, `delayNs` late.
  static Fault late(FaultMatch match, std::uint64_t delayNs) {
    Fault f{std::move(match), {}};
    f.effect.kind = FaultEffect<E>::Kind::answer;
    f.effect.delayNs = delayNs;
    return f;
  }
  // The operation fails with `error`, `delayNs` after it was issued, without reaching the headset.
  static Fault fail(FaultMatch match, E error, std::uint64_t delayNs = 0) {
    Fault f{std::move(match), {}};
    f.effect.kind = FaultEffect<E>::Kind::fail;
    f.effect.error = std::move(error);
    f.effect.delayNs = delayNs;
    return f;
  }
  // The headset handles the operation, but the caller gets `error` instead of its answer,
  // `delayNs` after it was issued; the link stays up.
  static Fault failAfterDelivery(FaultMatch match, E error, std::uint64_t delayNs = 0) {
    Fault f = fail(std::move(match), std::move(error), delayNs);
    f.effect.drop = LinkDrop::afterDelivery;
    return f;
  }
  // The headset handles the operation; its answer never comes.
  static Fault noAnswer(FaultMatch match) {
    Fault f{std::move(match), {}};
    f.effect.kind = FaultEffect<E>::Kind::noAnswer;
    return f;
  }
  // The link drops at the operation, `delayNs` after it was issued.
  static Fault dropLink(FaultMatch match, LinkDrop drop = LinkDrop::beforeDelivery,
                        std::string reason = "device disconnected", std::uint64_t delayNs = 0) {
    Fault f{std::move(match), {}};
    f.effect.kind = FaultEffect<E>::Kind::dropLink;
    f.effect.drop = drop;
    f.effect.reason = std::move(reason);
    f.effect.delayNs = delayNs;
    return f;
  }
};

template <class E>
class FaultPlan {
 public:
  void add(Fault<E> fault) { rules_.push_back(Rule{std::move(fault), 0}); }
  void clear() { rules_.clear(); }
  bool empty() const { return rules_.empty(); }

  // Offers one operation to every fault (see the header comment); the effect of the first fault
  // that fires, or absent when none does (the operation goes through unchanged).
  std::optional<FaultEffect<E>> match(OperationKind kind, std::string_view target) {
    std::optional<FaultEffect<E>> chosen;
    for (Rule& rule : rules_) {
      if (!rule.fault.match.matches(kind, target)) continue;
      ++rule.seen;
      const FaultMatch& m = rule.fault.match;
      const bool fires = rule.seen == m.occurrence || (m.repeat && rule.seen > m.occurrence);
      if (fires && !chosen) chosen = rule.fault.effect;
    }
    return chosen;
  }

 private:
  struct Rule {
    Fault<E> fault;
    std::int64_t seen;
  };
  std::vector<Rule> rules_;
};

}  // namespace moxell::sim
