// Random platform event sequences against the transport, on the simulated runtime: answers, late
// answers, lost answers, error answers, notifications, link losses, power cycles, overlapping
// connects and disconnects, in an order drawn from a seed. Whatever the platform does, every
// connect and every operation ends with its value or a MoxellError (a second completion of one
// would stop the program), the transport's tables agree with the radio's links once everything
// has settled, and nothing is left running.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "ble/CoreBluetoothTransport.h"
#include "core/support/Error.h"
#include "platform/async/BlockOn.h"
#include "platform/async/Cancellation.h"
#include "platform/async/SimulatedRuntime.h"
#include "platform/async/TaskHandle.h"
#include "protocol/GattUuids.h"
#include "sim/HeadsetModel.h"
#include "sim/SimulatedCentral.h"

namespace moxell {
namespace {

using bluetooth::ManagerState;
using bluetooth::PlatformError;
using sim::FaultMatch;
using sim::OperationKind;
using Fault = sim::SimulatedCentral::Fault;

constexpr std::uint64_t kSecondNs = 1'000'000'000;
// Each seed builds a scenario of its own, which makes 80 × 40 = 3200 random steps in all.
constexpr int kSeeds = 80;
constexpr int kSteps = 40;

// How one connect or operation ended: nothing (success), a MoxellError, or something else.
struct Outcome {
  // Needed besides the error, since an operation that never completes has no error either and
  // would look like a success.
  bool ended = false;
  std::optional<MoxellError> error;
  bool foreign = false;  // an error that is no MoxellError
};

// Awaits the task and files its result in the shared outcome. Only Error is caught, so an
// exception of another type would leave `ended` false, which the scenario reports as well.
template <class T>
async::Task<void> record(async::Task<T> task, std::shared_ptr<Outcome> outcome) {
  std::optional<Error> failure;
  try {
    co_await std::move(task);
  } catch (const Error& e) {
    failure = e;
  }
  if (failure) {
    if (const MoxellError* m = failure->as<MoxellError>()) {
      outcome->error = *m;
    } else {
      outcome->foreign = true;
    }
  }
  // Set last, so that a true value means the other two fields are final.
  outcome->ended = true;
}

async::Task<void> connectInto(std::shared_ptr<CoreBluetoothTransport> transport, DeviceId id,
                              std::shared_ptr<std::vector<std::shared_ptr<GattConnection>>> live) {
  // A failed connect throws here, so nothing is added to the list for it.
  std::shared_ptr<GattConnection> c = co_await transport->connect(std::move(id));
  live->push_back(std::move(c));
}

// Keeps a subscription consuming until its stream ends or its task is cancelled.
async::Task<void> drain(async::AsyncStream<Bytes> stream) {
  std::size_t received = 0;
  while (std::optional<Bytes> v = co_await stream.next()) ++received;
}

// The characteristics the operations pick from: present ones, an absent one and an invalid text.
const std::vector<std::string>& targets() {
  static const std::vector<std::string> t = {
      std::string(GattUuids::batteryLevelCharacteristic), std::string(GattUuids::timeSyncCharacteristic),
      std::string(GattUuids::streamControlCharacteristic), std::string(GattUuids::batteryLevelStatusCharacteristic),
      std::string(GattUuids::checkAdsChipCharacteristic), "not a uuid"};
  return t;
}

Fault randomFault(std::mt19937_64& rng) {
  const OperationKind kinds[] = {OperationKind::connect,  OperationKind::discoverServices,
                                 OperationKind::discoverCharacteristics, OperationKind::read,
                                 OperationKind::write,    OperationKind::setNotify};
  const OperationKind kind = kinds[rng() % std::size(kinds)];
  // Picks the first to fourth operation of that kind. One time in three the fault then also stays
  // in force for the later ones.
  FaultMatch match = FaultMatch::on(kind).at(1 + static_cast<std::int64_t>(rng() % 4));
  if (rng() % 3 == 0) match = match.andLater();
  switch (rng() % 4) {
    case 0:
      // Gives a delay from 0 to 12 s in half-second steps: a draw of 5 means 2.5 s and 24 means 12
      // s. Some answers thus come in time and others after a ten-second time-out.
      return Fault::late(match, (rng() % 25) * kSecondNs / 2);
    case 1:
      return Fault::noAnswer(match);
    case 2: {
      const PlatformError errors[] = {PlatformError::notConnected(), PlatformError::stack(6, "timed out"),
                                      PlatformError::stack(7, "gone"), PlatformError::att(2, "not permitted")};
      return Fault::fail(match, errors[rng() % std::size(errors)]);
    }
    default:
      // Counts operations of any kind from 1 to 20, so the kind drawn above plays no part in this
      // case.
      return Fault::dropLink(FaultMatch::nth(1 + static_cast<std::int64_t>(rng() % 20)),
                             rng() % 2 ? sim::LinkDrop::afterDelivery : sim::LinkDrop::beforeDelivery, "fuzzed loss");
  }
}

class Scenario {
 public:
  // One seed feeds both the runtime and the random choices, so a failure can be replayed from its
  // seed alone.
  explicit Scenario(std::uint64_t seed) : runtime_(seed), rng_(seed) {
    radio_ = sim::SimulatedCentral::create(runtime_);
    for (int i = 1; i <= 2; ++i) {
      headsets_.push_back(sim::HeadsetModel::create(DeviceHardware::zentaV3, i));
      ids_.push_back(radio_->host(headsets_.back()));
      // Each headset gets 0 to 3 faults before the transport exists, so even the first connect can
      // meet one.
      for (std::uint64_t f = rng_() % 4; f > 0; --f) radio_->addFault(ids_.back(), randomFault(rng_));
    }
    transport_ = CoreBluetoothTransport::create(radio_->managerFactory());
  }

  void run() {
    async::blockOn(runtime_, drive());
    // Long enough for every queued operation to meet its answer or its time-out.
    runtime_.advanceBy(2000 * kSecondNs);
    for (const std::shared_ptr<Outcome>& o : outcomes_) {
      EXPECT_TRUE(o->ended);
      EXPECT_FALSE(o->foreign);
    }
    // Compared only after the long advance, because while operations are still in flight the
    // tables and the radio may rightly differ.
    for (std::size_t i = 0; i < ids_.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_FALSE(transport_->hasPendingConnect(ids_[i]));
      EXPECT_EQ(transport_->hasConnection(ids_[i]), radio_->isConnected(ids_[i]));
    }
    // Subscribers wait on streams that may still be open, so they must be cancelled, and then run
    // to their end, before the live task count can reach zero.
    for (async::TaskHandle<void>& s : subscribers_) s.cancel();
    runtime_.runUntilIdle();
    EXPECT_EQ(runtime_.liveTaskCount(), 0u);
  }

 private:
  template <class T>
  void launch(async::Task<T> task) {
    // The handle that spawn returns is discarded, so this shared record is how the result gets
    // back to run().
    auto outcome = std::make_shared<Outcome>();
    outcomes_.push_back(outcome);
    async::spawn(runtime_, record(std::move(task), outcome));
  }

  // Gives null until a first connect has succeeded. Connections are never taken out of the list,
  // so the one returned may have lost its link long ago, which is a case worth exercising.
  std::shared_ptr<GattConnection> anyConnection() {
    if (live_->empty()) return nullptr;
    return (*live_)[rng_() % live_->size()];
  }

  async::Task<void> drive() {
    for (int step = 0; step < kSteps; ++step) {
      const std::size_t headset = rng_() % headsets_.size();
      const std::string target = targets()[rng_() % targets().size()];
      std::shared_ptr<GattConnection> c = anyConnection();
      // Nothing launched below is awaited, so operations and connects pile up across steps.
      // Connecting has two chances in twelve, and a draw of 11 only lets time pass.
      switch (rng_() % 12) {
        case 0:
        case 1:
          launch(connectInto(transport_, DeviceId(ids_[headset].toString()), live_));
          break;
        case 2:
          if (c) launch(c->read(target));
          break;
        case 3:
          if (c) launch(c->readTimed(target));
          break;
        case 4:
          if (c) launch(c->write(target, Bytes{static_cast<std::uint8_t>(rng_() % 2)}));
          break;
        case 5:
          if (c) launch(c->setNotify(target, rng_() % 2 == 0));
          break;
        case 6:
          if (c) subscribers_.push_back(async::spawn(runtime_, drain(c->observe(target))));
          break;
        case 7:
          headsets_[headset]->setBatteryLevel(static_cast<std::uint8_t>(rng_() % 101));
          break;
        case 8:
          radio_->dropLink(ids_[headset]);
          break;
        case 9:
          if (c) launch(c->disconnect());
          break;
        case 10: {
          // Listing poweredOn twice makes half of these draws leave the radio on, so that the run
          // is not spent mostly without links.
          const ManagerState states[] = {ManagerState::poweredOff, ManagerState::resetting, ManagerState::poweredOn,
                                         ManagerState::poweredOn};
          radio_->setState(states[rng_() % std::size(states)]);
          break;
        }
        default:
          break;
      }
      // Pauses for 0 to 3.999 s, less than many of the delays and time-outs, so later steps often
      // act while earlier operations are pending.
      co_await async::sleepNs((rng_() % 4000) * 1'000'000);
    }
    // The last state drawn may be off or resetting, so the radio is switched on before run() lets
    // everything settle.
    radio_->setState(ManagerState::poweredOn);
  }

  // Declared first and so destroyed last, after the radio, transport and task handles that were
  // made on it.
  async::SimulatedRuntime runtime_;
  std::mt19937_64 rng_;
  std::shared_ptr<sim::SimulatedCentral> radio_;
  std::vector<std::shared_ptr<sim::HeadsetModel>> headsets_;
  std::vector<bluetooth::PeripheralId> ids_;
  std::shared_ptr<CoreBluetoothTransport> transport_;
  // Shared because each connect task holds the list as well and adds its connection when it
  // finishes.
  std::shared_ptr<std::vector<std::shared_ptr<GattConnection>>> live_ =
      std::make_shared<std::vector<std::shared_ptr<GattConnection>>>();
  std::vector<std::shared_ptr<Outcome>> outcomes_;
  std::vector<async::TaskHandle<void>> subscribers_;
};

TEST(TransportEventSequenceTest, EveryConnectAndOperationEndsWhateverThePlatformDoes) {
  for (std::uint64_t seed = 0; seed < kSeeds; ++seed) {
    SCOPED_TRACE(seed);
    Scenario(seed).run();
  }
}

}  // namespace
}  // namespace moxell
