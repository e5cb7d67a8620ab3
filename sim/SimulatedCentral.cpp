/*
 * Simulates the central side of a Bluetooth stack: managers scan, connect and send requests, and
 * headset models answer them over a simulated radio. A connect goes from connect() to
 * connectDue(); a GATT request passes through request(), serve() and finish(), one at a time per
 * link, as timed blocks on radio_. The shared state is guarded by mutex_, which callers of the
 * functions named ...Locked must hold. What has to reach a manager or a model is collected in
 * Effects and run after unlocking. The timed blocks of a link carry its generation and do nothing
 * once that has changed.
 */
#include "sim/SimulatedCentral.h"

#include <algorithm>
#include <utility>

#include "platform/Precondition.h"
#include "sim/HeadsetLink.h"
#include "sim/SimulatedCentralManager.h"
#include "sim/SimulatedPeripheral.h"

namespace moxell::sim {

using bluetooth::Characteristic;
using bluetooth::CharacteristicProperties;
using bluetooth::ManagerState;
using bluetooth::PeripheralId;
using bluetooth::PlatformError;
using bluetooth::RequestId;
using bluetooth::Service;
using bluetooth::StackErrorCode;
using bluetooth::Uuid;

namespace {

constexpr std::uint64_t kMillisecondNs = 1'000'000;
constexpr std::size_t kUnlinkedWriteLength = 20;  // ATT's default MTU of 23 less 3

PlatformError linkLost(const std::string& reason) {
  return PlatformError::stack(StackErrorCode::peripheralDisconnected, reason);
}

PlatformError attError(AttError error) { return PlatformError::att(error.code(), error.description()); }

}  // namespace

// The answer to one request as the headset (or a fault) gave it: an error, or the value read, or
// for discovery the attribute table or the one service found.
struct SimulatedCentral::Answer {
  // Without an error the answer counts as a success; serve() starts from one and fills in either a
  // result or an error.
  explicit Answer(Request r, std::optional<PlatformError> e = std::nullopt) : request(std::move(r)), error(std::move(e)) {}

  Request request;
  std::optional<PlatformError> error;
  Bytes value;                                   // read
  std::optional<std::vector<Service>> table;     // discoverServices: the whole attribute table
  std::optional<Service> service;                // discoverCharacteristics: the service found
};

// Work decided under mutex_ and done after unlocking: `posts` reach the managers' queues (in the
// radio's order), `calls` go to headset models.
struct SimulatedCentral::Effects {
  std::vector<std::move_only_function<void()>> posts;
  std::vector<std::move_only_function<void()>> calls;

  // Must run without mutex_ held, because a model or a manager may call back into the central. The
  // posts may already be gone, handed to the radio by dispatchLocked(); then only the calls are
  // left.
  void run() {
    for (auto& call : calls) call();
    for (auto& post : posts) post();
  }
};

// The headset's notifications for one link generation.
class SimulatedCentral::Sink final : public HeadsetLink {
 public:
  Sink(std::weak_ptr<SimulatedCentral> central, std::size_t headset, std::uint64_t generation)
      : central_(std::move(central)), headset_(headset), generation_(generation) {}

  void onNotification(const std::string& characteristic, Bytes value) override {
    if (std::shared_ptr<SimulatedCentral> central = central_.lock()) {
      central->notification(headset_, generation_, characteristic, std::move(value));
    }
  }

  void onHeadsetDisconnect(const std::string& reason) override {
    if (std::shared_ptr<SimulatedCentral> central = central_.lock()) {
      central->headsetDisconnect(headset_, generation_, reason);
    }
  }

 private:
  // Weak, so that a model holding on to its sink does not keep the central alive. Once the central
  // is gone, what the headset sends is dropped.
  const std::weak_ptr<SimulatedCentral> central_;
  const std::size_t headset_;
  // The central compares this with the headset's current generation and ignores a sink that
  // belongs to an earlier link.
  const std::uint64_t generation_;
};

// What the central knows of one registered manager. The manager itself is held weakly, so each
// post has to lock the pointer and does nothing if the manager is gone.
struct SimulatedCentral::ManagerRecord {
  std::weak_ptr<SimulatedCentralManager> manager;
  bool scanning = false;
  std::optional<std::vector<Uuid>> filter;
  // Raised whenever a scan starts or stops, so that a discovery still on its way can be told from
  // one of the current scan.
  std::uint64_t scanGeneration = 0;
};

// One hosted headset with its model, its advertising, its faults and the state of its link. A
// headset has at most one link, owned by one manager.
struct SimulatedCentral::Headset {
  enum class LinkState : std::uint8_t { idle, connecting, connected };

  std::shared_ptr<HeadsetModel> model;
  PeripheralId id{PeripheralId::Bytes{}};
  Advertising advertising;
  std::vector<Uuid> serviceUuids;  // what its advertisements list
  // The index in headsets_, by which radio blocks find the headset again. Removing or reordering
  // entries would lead blocks already scheduled to the wrong headset.
  std::size_t order = 0;
  FaultPlan<PlatformError> faults;
  // True while an advertise() block is pending; it keeps a second loop from being started beside
  // the first.
  bool advertisingLoop = false;

  // The link. `generation` changes whenever the link is made or lost, so that radio blocks of an
  // earlier link do nothing.
  LinkState state = LinkState::idle;
  std::uint64_t generation = 0;
  // The number of the manager that owns the link or the attempt. It has a meaning only while the
  // state is not idle.
  std::uint64_t manager = 0;
  // Connecting: every connect waiting for the link; connected: the connect that owns it.
  std::vector<RequestId> connects;
  // The fault matched when the attempt began; connectDue() applies it when the connect time has
  // passed.
  std::optional<FaultEffect<PlatformError>> connectEffect;
  std::shared_ptr<Sink> sink;
  std::int64_t mtu = 23;
  std::deque<Request> requests;
  // True from the scheduling of serve() until finish() has run, which keeps the link to one
  // request in flight.
  bool serving = false;
  std::vector<Service> table;       // the attribute table of the last service discovery
  std::vector<Service> discovered;  // what Peripheral::services() shows
};

// The advertised name serves both as the name in the advertisement and as the peripheral's name.
// Fields not set here keep their defaults.
SimulatedCentral::Advertising SimulatedCentral::Advertising::of(const HeadsetModel& headset) {
  Advertising advertising;
  advertising.localName = headset.advertisedName();
  advertising.peripheralName = headset.advertisedName();
  advertising.rssi = headset.rssi();
  return advertising;
}

std::shared_ptr<SimulatedCentral> SimulatedCentral::create(async::Runtime& runtime) {
  return create(runtime, Options{});
}

std::shared_ptr<SimulatedCentral> SimulatedCentral::create(async::Runtime& runtime, Options options) {
  // This setting belongs to the application and not to one central, so a later create() or
  // setAuthorization() on another central replaces it.
  bluetooth::setApplicationAuthorization(options.authorization);
  // The object must be owned by a shared_ptr: radio blocks and sinks use weak_from_this(), and
  // managerFactory() uses shared_from_this().
  return std::shared_ptr<SimulatedCentral>(new SimulatedCentral(runtime, options));
}

SimulatedCentral::SimulatedCentral(async::Runtime& runtime, Options options)
    : options_(options), radio_(runtime), state_(options.state), authorization_(options.authorization) {}

SimulatedCentral::~SimulatedCentral() = default;

// The id depends on the text alone, so the same identifier gives the same id in every run. A text
// that already is a peripheral id is taken as it stands.
PeripheralId SimulatedCentral::peripheralIdFor(std::string_view identifier) {
  if (std::optional<PeripheralId> id = PeripheralId::fromString(identifier)) return *id;
  // Two FNV-1a hashes of the text with different offsets fill the 128 bits; the version and
  // variant bits are set as for a name-based UUID, so the text form looks like one.
  auto fnv = [identifier](std::uint64_t hash) {
    for (unsigned char c : identifier) hash = (hash ^ c) * 0x100000001B3ull;
    return hash;
  };
  const std::uint64_t high = fnv(0xCBF29CE484222325ull);
  const std::uint64_t low = fnv(0x84222325CBF29CE4ull);
  PeripheralId::Bytes bytes{};
  // The most significant byte comes first: i = 0 shifts by 56 and takes the top byte of each hash,
  // i = 7 shifts by 0 and takes the lowest.
  for (int i = 0; i < 8; ++i) {
    bytes[i] = static_cast<std::uint8_t>(high >> (56 - 8 * i));
    bytes[8 + i] = static_cast<std::uint8_t>(low >> (56 - 8 * i));
  }
  // The top four bits become 5, the version, so 0xAB turns into 0x5B. In byte 8 the top two bits
  // become 10, the variant, so 0xFF turns into 0xBF.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x50);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  return PeripheralId(bytes);
}

PeripheralId SimulatedCentral::host(std::shared_ptr<HeadsetModel> headset) {
  // Read first, because the next line moves the headset pointer away.
  Advertising advertising = Advertising::of(*headset);
  return host(std::move(headset), std::move(advertising));
}

// The entry is built before the lock is taken, so the model's methods run without mutex_ held. Two
// headsets must not share an id, since lookups by id stop at the first match. If a manager is
// scanning already, the new headset starts to advertise without a further scan() call.
PeripheralId SimulatedCentral::host(std::shared_ptr<HeadsetModel> headset, Advertising advertising) {
  auto entry = std::make_unique<Headset>();
  entry->id = peripheralIdFor(headset->identifier());
  for (const GattService& service : headset->services()) {
    // A service whose UUID does not parse is left out, so no scan filter can match it.
    if (std::optional<Uuid> uuid = Uuid::fromString(service.uuid)) entry->serviceUuids.push_back(*uuid);
  }
  entry->model = std::move(headset);
  entry->advertising = std::move(advertising);
  const PeripheralId id = entry->id;
  std::lock_guard lock(mutex_);
  MOXELL_PRECONDITION(findLocked(id) == nullptr, "a headset with this identifier is hosted already");
  // Has to be read before push_back(), when the size is still the index the entry will get.
  entry->order = headsets_.size();
  headsets_.push_back(std::move(entry));
  startAdvertisingLocked();
  return id;
}

bluetooth::CentralManagerFactory SimulatedCentral::managerFactory() {
  // The factory holds a strong reference, so the central lives at least as long as any copy of the
  // factory.
  return [self = shared_from_this()](std::weak_ptr<bluetooth::CentralManagerDelegate> delegate,
                                     async::SerialQueue queue) -> std::shared_ptr<bluetooth::CentralManager> {
    auto manager = std::make_shared<SimulatedCentralManager>(self, std::move(delegate), std::move(queue));
    manager->number_ = self->registerManager(manager);
    return manager;
  };
}

ManagerState SimulatedCentral::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

// Leaving poweredOn ends all links, connection attempts and scans. Turning the adapter on again
// brings none of them back: a manager has to scan and connect anew. The state is reported to every
// manager on each call, even if it has not changed.
void SimulatedCentral::setState(ManagerState state) {
  Effects effects;
  {
    std::lock_guard lock(mutex_);
    const ManagerState old = state_;
    // Set before the links are ended, because loseLinkLocked() tries to restart advertising and
    // must find the adapter off.
    state_ = state;
    if (old == ManagerState::poweredOn && state != ManagerState::poweredOn) {
      // These reports are collected before the state reports below, so a manager is sent the loss
      // of its links first and the new state after it.
      for (const std::unique_ptr<Headset>& headset : headsets_) {
        loseLinkLocked(*headset, linkLost("adapter powered off"), effects);
      }
      for (auto& [number, record] : managers_) {
        record->scanning = false;
        ++record->scanGeneration;
      }
    }
    for (auto& [number, record] : managers_) {
      effects.posts.push_back([manager = record->manager, state] {
        if (auto m = manager.lock()) m->postState(state);
      });
    }
    dispatchLocked(effects);
  }
  effects.run();
}

bluetooth::Authorization SimulatedCentral::authorization() const {
  std::lock_guard lock(mutex_);
  return authorization_;
}

// Both settings change under one lock, so two concurrent callers cannot leave this central and the
// application with different values.
void SimulatedCentral::setAuthorization(bluetooth::Authorization authorization) {
  std::lock_guard lock(mutex_);
  authorization_ = authorization;
  bluetooth::setApplicationAuthorization(authorization);
}

// Faults are matched when a connect or a request is made, not when it is served. One added now
// therefore does not touch requests that are already queued.
void SimulatedCentral::addFault(const PeripheralId& id, Fault fault) {
  std::lock_guard lock(mutex_);
  Headset* headset = findLocked(id);
  MOXELL_PRECONDITION(headset != nullptr, "no hosted headset has this peripheral id");
  headset->faults.add(std::move(fault));
}

void SimulatedCentral::clearFaults(const PeripheralId& id) {
  std::lock_guard lock(mutex_);
  Headset* headset = findLocked(id);
  MOXELL_PRECONDITION(headset != nullptr, "no hosted headset has this peripheral id");
  headset->faults.clear();
}

// Ends a link as if the radio had lost it. A connection attempt ends too, with a disconnect report
// for each waiting connect; on an idle headset nothing happens.
void SimulatedCentral::dropLink(const PeripheralId& id, PlatformError reason) {
  Effects effects;
  {
    std::lock_guard lock(mutex_);
    Headset* headset = findLocked(id);
    MOXELL_PRECONDITION(headset != nullptr, "no hosted headset has this peripheral id");
    loseLinkLocked(*headset, reason, effects);
    dispatchLocked(effects);
  }
  effects.run();
}

bool SimulatedCentral::isConnected(const PeripheralId& id) const {
  std::lock_guard lock(mutex_);
  const Headset* headset = findLocked(id);
  return headset != nullptr && headset->state == Headset::LinkState::connected;
}

// ----- managers and peripherals -----

std::uint64_t SimulatedCentral::registerManager(const std::shared_ptr<SimulatedCentralManager>& manager) {
  Effects effects;
  std::uint64_t number = 0;
  {
    std::lock_guard lock(mutex_);
    number = nextManager_++;
    auto record = std::make_unique<ManagerRecord>();
    record->manager = manager;
    managers_.emplace(number, std::move(record));
    // The manager's first state report. It is captured and handed to the radio under the same lock
    // as the registration, so a later setState() is reported after it.
    effects.posts.push_back([weak = std::weak_ptr(manager), state = state_] {
      if (auto m = weak.lock()) m->postState(state);
    });
    dispatchLocked(effects);
  }
  return number;
}

void SimulatedCentral::unregisterManager(std::uint64_t manager) {
  Effects effects;
  {
    std::lock_guard lock(mutex_);
    // Erased before the links are ended, so that the restart of advertising in loseLinkLocked() no
    // longer counts this manager's scan.
    managers_.erase(manager);
    for (const std::unique_ptr<Headset>& headset : headsets_) {
      if (headset->state != Headset::LinkState::idle && headset->manager == manager) {
        loseLinkLocked(*headset, std::nullopt, effects);
      }
    }
    // Nobody is left to receive the reports of the lost links.
    effects.posts.clear();
  }
  // The detach calls are still to be made, since the models must learn that their links are gone.
  effects.run();
}

bool SimulatedCentral::isScanning(std::uint64_t manager) const {
  std::lock_guard lock(mutex_);
  const ManagerRecord* record = managerLocked(manager);
  return record != nullptr && record->scanning;
}

// True only for the scan that is running now. A first scan() gives generation 1, stopScan() 2 and
// the next scan() 3, so a discovery posted with 1 no longer matches.
bool SimulatedCentral::isScanGeneration(std::uint64_t manager, std::uint64_t generation) const {
  std::lock_guard lock(mutex_);
  const ManagerRecord* record = managerLocked(manager);
  return record != nullptr && record->scanning && record->scanGeneration == generation;
}

// Ignored unless the adapter is on. A call during a running scan replaces the filter and begins a
// new scan generation.
void SimulatedCentral::scan(std::uint64_t manager, const std::optional<std::vector<Uuid>>& services) {
  std::lock_guard lock(mutex_);
  ManagerRecord* record = managerLocked(manager);
  if (record == nullptr || state_ != ManagerState::poweredOn) return;
  record->scanning = true;
  record->filter = services;
  ++record->scanGeneration;
  startAdvertisingLocked();
}

void SimulatedCentral::stopScan(std::uint64_t manager) {
  std::lock_guard lock(mutex_);
  ManagerRecord* record = managerLocked(manager);
  if (record == nullptr || !record->scanning) return;
  record->scanning = false;
  ++record->scanGeneration;
}

bool SimulatedCentral::hosts(const PeripheralId& id) const {
  std::lock_guard lock(mutex_);
  return findLocked(id) != nullptr;
}

std::optional<std::string> SimulatedCentral::peripheralName(const PeripheralId& id) const {
  std::lock_guard lock(mutex_);
  const Headset* headset = findLocked(id);
  return headset == nullptr ? std::nullopt : headset->advertising.peripheralName;
}

// The cases are tested in order. An adapter that is off and a headset held by another manager give
// a failure; an existing link is reported as connected; a running attempt takes this connect
// along; only an idle headset starts a new attempt. Every outcome arrives as a post, never within
// this call.
void SimulatedCentral::connect(std::uint64_t manager, const PeripheralId& id, RequestId requestId) {
  Effects effects;
  {
    std::lock_guard lock(mutex_);
    Headset* headset = findLocked(id);
    MOXELL_PRECONDITION(headset != nullptr, "no hosted headset has this peripheral id");
    const std::weak_ptr<SimulatedCentralManager> weakManager = managerLocked(manager) == nullptr
                                                                   ? std::weak_ptr<SimulatedCentralManager>()
                                                                   : managerLocked(manager)->manager;
    auto fail = [&effects, &weakManager, &id, requestId](PlatformError error) {
      effects.posts.push_back([weakManager, id, requestId, error = std::move(error)]() mutable {
        if (auto m = weakManager.lock()) m->postFailToConnect(id, requestId, std::move(error));
      });
    };
    if (state_ != ManagerState::poweredOn) {
      fail(PlatformError::notConnected());
    } else if (headset->state != Headset::LinkState::idle && headset->manager != manager) {
      fail(PlatformError::stack(StackErrorCode::connectionFailed, "peripheral is connected to another central"));
    } else if (headset->state == Headset::LinkState::connected) {
      // The newest connect takes the link over: a later loss is reported under its id, and
      // cancel() accepts that id alone.
      headset->connects = {requestId};
      effects.posts.push_back([weakManager, id, requestId] {
        if (auto m = weakManager.lock()) m->postConnect(id, requestId);
      });
    } else if (headset->state == Headset::LinkState::connecting) {
      headset->connects.push_back(requestId);
    } else {
      headset->state = Headset::LinkState::connecting;
      headset->manager = manager;
      // Raised before the block below captures it, so that the block belongs to this attempt and
      // to no earlier one.
      ++headset->generation;
      headset->connects = {requestId};
      headset->connectEffect = headset->faults.match(OperationKind::connect, id.toString());
      using Kind = FaultEffect<PlatformError>::Kind;
      // With a noAnswer fault nothing is scheduled, and the headset stays in connecting until
      // something else ends the attempt, such as cancel() or dropLink(). Any other fault waits for
      // the connect time plus its own delay.
      if (!headset->connectEffect || headset->connectEffect->kind != Kind::noAnswer) {
        const std::uint64_t delay = options_.connectNs + (headset->connectEffect ? headset->connectEffect->delayNs : 0);
        radio_.asyncAfter(delay, [weak = weak_from_this(), index = headset->order, generation = headset->generation] {
          if (auto self = weak.lock()) self->connectDue(index, generation);
        });
      }
    }
    dispatchLocked(effects);
  }
  effects.run();
}

void SimulatedCentral::cancel(std::uint64_t manager, const PeripheralId& id, RequestId connectId) {
  Effects effects;
  {
    std::lock_guard lock(mutex_);
    Headset* headset = findLocked(id);
    MOXELL_PRECONDITION(headset != nullptr, "no hosted headset has this peripheral id");
    std::vector<RequestId>& connects = headset->connects;
    const auto own = std::find(connects.begin(), connects.end(), connectId);
    // A connect that failed, ended or was replaced by a newer one is no longer in the list, and
    // cancelling it does nothing.
    if (headset->state == Headset::LinkState::idle || headset->manager != manager || own == connects.end()) return;
    if (headset->state == Headset::LinkState::connecting && connects.size() > 1) {
      // Only this connect is abandoned; the attempt goes on for the others.
      connects.erase(own);
      const ManagerRecord* record = managerLocked(manager);
      effects.posts.push_back([weakManager = record->manager, id, connectId] {
        if (auto m = weakManager.lock()) m->postDisconnect(id, connectId, std::nullopt);
      });
    } else {
      // Ends the link, or the attempt when no other connect waits for it. The report carries no
      // error, which marks the disconnect as a requested one.
      loseLinkLocked(*headset, std::nullopt, effects);
    }
    dispatchLocked(effects);
  }
  effects.run();
}

void SimulatedCentral::request(std::uint64_t manager, const PeripheralId& id, Request request) {
  Effects effects;
  {
    std::lock_guard lock(mutex_);
    Headset* headset = findLocked(id);
    MOXELL_PRECONDITION(headset != nullptr, "no hosted headset has this peripheral id");
    if (!isLinkedLocked(*headset, manager)) {
      // This kind has no answer that could carry the error, so the write is dropped silently.
      if (request.kind == Request::Kind::writeWithoutResponse) return;
      postAnswerLocked(*headset, manager, Answer(std::move(request), PlatformError::notConnected()),
                       effects);
    } else {
      OperationKind kind = OperationKind::read;
      // The UUID that faults are matched against: the service's for discoverCharacteristics, the
      // characteristic's where the request has one, otherwise empty.
      std::string target;
      switch (request.kind) {
        case Request::Kind::discoverServices: kind = OperationKind::discoverServices; break;
        case Request::Kind::discoverCharacteristics:
          kind = OperationKind::discoverCharacteristics;
          target = request.service->uuid().toString();
          break;
        case Request::Kind::read: kind = OperationKind::read; break;
        case Request::Kind::write: kind = OperationKind::write; break;
        case Request::Kind::writeWithoutResponse: kind = OperationKind::writeWithoutResponse; break;
        case Request::Kind::setNotify: kind = OperationKind::setNotify; break;
      }
      if (request.characteristic) target = request.characteristic->uuid().toString();
      // Matched here, in the order in which the requests are made; serve() applies the effect when
      // the request's turn comes.
      request.effect = headset->faults.match(kind, target);
      headset->requests.push_back(std::move(request));
      scheduleServeLocked(headset->order);
    }
    dispatchLocked(effects);
  }
  effects.run();
}

std::vector<Service> SimulatedCentral::services(std::uint64_t manager, const PeripheralId& id) const {
  std::lock_guard lock(mutex_);
  const Headset* headset = findLocked(id);
  if (headset == nullptr || !isLinkedLocked(*headset, manager)) return {};
  return headset->discovered;
}

std::size_t SimulatedCentral::maximumWriteValueLength(std::uint64_t manager, const PeripheralId& id) const {
  std::lock_guard lock(mutex_);
  const Headset* headset = findLocked(id);
  if (headset == nullptr || !isLinkedLocked(*headset, manager)) return kUnlinkedWriteLength;
  // ATT uses three bytes of a write for opcode and handle, so an MTU of 247 leaves 244 bytes for
  // the value.
  return static_cast<std::size_t>(headset->mtu - 3);
}

// ----- radio work -----

void SimulatedCentral::connectDue(std::size_t index, std::uint64_t generation) {
  std::shared_ptr<HeadsetModel> model;
  std::shared_ptr<Sink> sink;
  Effects effects;
  {
    std::lock_guard lock(mutex_);
    Headset& headset = *headsets_[index];
    if (headset.generation != generation || headset.state != Headset::LinkState::connecting) return;
    using Kind = FaultEffect<PlatformError>::Kind;
    const std::optional<FaultEffect<PlatformError>>& effect = headset.connectEffect;
    const ManagerRecord* record = managerLocked(headset.manager);
    const std::weak_ptr<SimulatedCentralManager> weakManager =
        record == nullptr ? std::weak_ptr<SimulatedCentralManager>() : record->manager;
    if (effect && effect->kind == Kind::fail) {
      // Each connect that joined the attempt gets its own failure report.
      for (RequestId requestId : headset.connects) {
        effects.posts.push_back([weakManager, id = headset.id, requestId, error = effect->error] {
          if (auto m = weakManager.lock()) m->postFailToConnect(id, requestId, error);
        });
      }
      headset.state = Headset::LinkState::idle;
      ++headset.generation;
      headset.connects.clear();
      startAdvertisingLocked();
    } else if (effect && effect->kind == Kind::dropLink) {
      // Unlike a fail fault, this reaches the waiting connects as a disconnect and not as a failed
      // connect.
      loseLinkLocked(headset, linkLost(effect->reason), effects);
    } else {
      model = headset.model;
      // The sink carries the attempt's generation, which stays the same when the link is made. A
      // notification sent before the state is connected is ignored.
      sink = std::make_shared<Sink>(weak_from_this(), index, generation);
    }
  }
  // No model was taken, so the attempt has ended above and only the reports are left.
  if (!model) {
    effects.run();
    return;
  }

  // The headset sees the link and the MTU exchange before the central reports the connection.
  model->attach(sink);
  const std::int64_t mtu = model->exchangeMtu(options_.mtu);
  {
    std::lock_guard lock(mutex_);
    Headset& headset = *headsets_[index];
    if (headset.generation != generation || headset.state != Headset::LinkState::connecting) {
      // The attempt ended while the lock was free. loseLinkLocked() had no sink to detach at that
      // time, so the model is released here.
      effects.calls.push_back([model, sink] { model->detach(sink.get()); });
    } else {
      headset.state = Headset::LinkState::connected;
      headset.sink = sink;
      headset.mtu = mtu;
      const ManagerRecord* record = managerLocked(headset.manager);
      const std::weak_ptr<SimulatedCentralManager> weakManager =
          record == nullptr ? std::weak_ptr<SimulatedCentralManager>() : record->manager;
      for (RequestId requestId : headset.connects) {
        effects.posts.push_back([weakManager, id = headset.id, requestId] {
          if (auto m = weakManager.lock()) m->postConnect(id, requestId);
        });
      }
      // All waiting connects have been reported; from here on the last of them owns the link, and
      // a loss is reported under its id alone.
      headset.connects = {headset.connects.back()};
    }
  }
  // This is a radio block already, so the posts run directly and keep their place in the radio's
  // order.
  effects.run();
}

namespace {

// The attribute table of a headset: handles numbered from 1, a service's declaration first, then
// two handles per characteristic (declaration, value); a characteristic is addressed by its value
// handle.
std::vector<Service> attributeTable(const std::vector<GattService>& services) {
  std::vector<Service> table;
  std::uint16_t handle = 1;
  for (const GattService& service : services) {
    const std::optional<Uuid> serviceUuid = Uuid::fromString(service.uuid);
    const std::uint16_t serviceHandle = handle++;
    std::vector<Characteristic> characteristics;
    for (const GattCharacteristic& c : service.characteristics) {
      // With two characteristics, the first service has handle 1, the characteristics take 2 to 3
      // and 4 to 5 and are addressed by 3 and 5, and the next service gets 6.
      handle = static_cast<std::uint16_t>(handle + 2);
      // A UUID that does not parse leaves its entry out but still uses up the handles, so the
      // other entries keep theirs.
      if (std::optional<Uuid> uuid = Uuid::fromString(c.uuid)) {
        characteristics.emplace_back(*uuid, CharacteristicProperties(c.properties),
                                     static_cast<std::uint16_t>(handle - 1));
      }
    }
    if (serviceUuid) table.emplace_back(*serviceUuid, serviceHandle, std::move(characteristics));
  }
  return table;
}

// The result points into `table` and is valid only as long as that table is.
const Characteristic* findCharacteristic(const std::vector<Service>& table, const Characteristic& wanted) {
  for (const Service& service : table) {
    for (const Characteristic& c : service.characteristics()) {
      if (c == wanted) return &c;
    }
  }
  return nullptr;
}

}  // namespace

// The middle stage of a request: takes the oldest one from the queue, lets the headset handle it
// without the lock, and schedules the way back. `serving` stays set meanwhile, so the next request
// waits for finish().
void SimulatedCentral::serve(std::size_t index, std::uint64_t generation) {
  std::shared_ptr<HeadsetModel> model;
  std::vector<Service> table;
  std::optional<Request> taken;
  {
    std::lock_guard lock(mutex_);
    Headset& headset = *headsets_[index];
    if (headset.generation != generation || headset.requests.empty()) return;
    taken = std::move(headset.requests.front());
    headset.requests.pop_front();
    model = headset.model;
    // Copied, because the model is asked without the lock, and losing the link in that time would
    // clear the original.
    table = headset.table;
  }
  Request& request = *taken;
  using Kind = FaultEffect<PlatformError>::Kind;
  const FaultEffect<PlatformError> effect = request.effect.value_or(FaultEffect<PlatformError>{});
  // With noAnswer, or a link dropped after delivery, the headset still handles the request. A
  // write can therefore take effect although the central never hears of it.
  const bool delivered = effect.kind == Kind::answer || effect.kind == Kind::noAnswer ||
                         (effect.kind == Kind::dropLink && effect.drop == LinkDrop::afterDelivery);

  Answer answer(request);
  // How the headset's own side of the link carries this request (its link jitter, or no
  // acknowledgement at all); left as it is for a request the headset never gets.
  HeadsetModel::AnswerTiming timing;
  if (delivered) {
    switch (request.kind) {
      case Request::Kind::discoverServices: {
        // Always the whole table; finish() applies the request's service filter.
        std::vector<Service> all = attributeTable(model->services());
        answer.table = std::move(all);
        break;
      }
      case Request::Kind::discoverCharacteristics: {
        // Handle and UUID must both match, so a service that is not in this link's table gives an
        // invalid-handle error.
        const auto found = std::find_if(table.begin(), table.end(), [&request](const Service& s) {
          return s.handle() == request.service->handle() && s.uuid() == request.service->uuid();
        });
        if (found == table.end()) {
          answer.error = attError(AttError::invalidHandle());
        } else {
          answer.service = *found;
        }
        break;
      }
      case Request::Kind::read:
      case Request::Kind::write:
      case Request::Kind::writeWithoutResponse:
      case Request::Kind::setNotify: {
        // The table is empty until services have been discovered on this link. Until then every
        // such request ends here, and the headset never sees it.
        if (findCharacteristic(table, *request.characteristic) == nullptr) {
          answer.error = attError(AttError::invalidHandle());
          break;
        }
        const std::string uuid = request.characteristic->uuid().toString();
        if (request.kind == Request::Kind::read) {
          AttResult<Bytes> result = model->read(uuid, &timing);
          if (result) {
            answer.value = std::move(*result);
          } else {
            answer.error = attError(result.error());
          }
        } else if (request.kind == Request::Kind::setNotify) {
          AttResult<void> result = model->setNotify(uuid, request.enable, &timing);
          if (!result) answer.error = attError(result.error());
        } else {
          // Serves both kinds of write; the flag is true for one with response. An error of a
          // write without response goes no further, as no answer is sent for that kind.
          AttResult<void> result =
              model->write(uuid, request.value, request.kind == Request::Kind::write, &timing);
          if (!result) answer.error = attError(result.error());
        }
        break;
      }
    }
  } else if (effect.kind == Kind::fail) {
    answer.error = effect.error.value_or(PlatformError::stack(StackErrorCode::unknown, "request failed"));
  }

  // The answer's way back: the rest of the radio's round trip, the headset's link jitter and a
  // late fault's delay.
  const std::uint64_t backNs = (options_.requestNs - uplinkNs()) + timing.delayNs + effect.delayNs;
  auto weak = weak_from_this();
  // Covers both kinds of drop, before and after delivery. `serving` is left set, as
  // loseLinkLocked() resets it with the rest of the link.
  if (effect.kind == Kind::dropLink) {
    radio_.asyncAfter(backNs, [weak, index, generation, reason = linkLost(effect.reason)]() mutable {
      if (auto self = weak.lock()) self->dropDue(index, generation, std::move(reason));
    });
    return;
  }
  // A request the headset never acknowledges is lost like a noAnswer fault's: the link goes on.
  std::optional<Answer> given;
  // Without an answer `given` stays empty, but finish() must run all the same: it frees the link
  // for the next request.
  if (effect.kind != Kind::noAnswer && timing.answered && request.kind != Request::Kind::writeWithoutResponse) {
    given = std::move(answer);
  }
  if (backNs == 0) {
    finish(index, generation, std::move(given));
  } else {
    radio_.asyncAfter(backNs, [weak, index, generation, given = std::move(given)]() mutable {
      if (auto self = weak.lock()) self->finish(index, generation, std::move(given));
    });
  }
}

// The last stage of a request: frees the link, records what a discovery found and posts the
// answer, if there is one. If the link was lost in the meantime, the answer is dropped.
void SimulatedCentral::finish(std::size_t index, std::uint64_t generation, std::optional<Answer> answer) {
  Effects effects;
  {
    std::lock_guard lock(mutex_);
    Headset& headset = *headsets_[index];
    if (headset.generation != generation) return;
    headset.serving = false;
    // This only schedules the next request, so the answer posted below does not wait for it.
    scheduleServeLocked(index);
    if (answer) {
      if (answer->table) {
        headset.table = *answer->table;
        // A new discovery starts the visible list afresh, with services that have no
        // characteristics yet. If the filter names one of three services, the list gets one entry
        // while `table` keeps all three.
        headset.discovered.clear();
        for (const Service& service : headset.table) {
          const std::optional<std::vector<Uuid>>& filter = answer->request.filter;
          if (!filter || std::find(filter->begin(), filter->end(), service.uuid()) != filter->end()) {
            headset.discovered.emplace_back(service.uuid(), service.handle());
          }
        }
      }
      if (answer->service) {
        for (Service& service : headset.discovered) {
          // Puts the service with its characteristics in place of the bare entry. A service that
          // the last filter left out has no entry and changes nothing.
          if (service.handle() == answer->service->handle()) service = *answer->service;
        }
      }
      postAnswerLocked(headset, headset.manager, std::move(*answer), effects);
    }
  }
  effects.run();
}

// Carries out a dropLink fault of a request. If the link has ended in another way first, its loss
// has been dealt with and nothing more happens.
void SimulatedCentral::dropDue(std::size_t index, std::uint64_t generation, PlatformError reason) {
  Effects effects;
  {
    std::lock_guard lock(mutex_);
    Headset& headset = *headsets_[index];
    if (headset.generation != generation) return;
    loseLinkLocked(headset, reason, effects);
  }
  effects.run();
}

void SimulatedCentral::headsetDisconnect(std::size_t index, std::uint64_t generation, const std::string& reason) {
  Effects effects;
  {
    std::lock_guard lock(mutex_);
    Headset& headset = *headsets_[index];
    // A headset may report the end of a link that the central has already given up; that report is
    // ignored.
    if (headset.generation != generation) return;
    loseLinkLocked(headset, linkLost(reason), effects);
    // As for a notification: inside a radio block the report keeps its place after what the
    // headset sent before it in that block; from anywhere else it queues behind the radio's work.
    if (!radio_.isCurrent()) dispatchLocked(effects);
  }
  effects.run();
}

// One round of a headset's advertising: a report to each scanning manager whose filter passes,
// then the next round after the interval. The loop ends by itself when the adapter is off, the
// headset is connected or nobody scans.
void SimulatedCentral::advertise(std::size_t index) {
  Effects effects;
  {
    std::lock_guard lock(mutex_);
    Headset& headset = *headsets_[index];
    if (!advertisesLocked(headset)) {
      // Cleared under the same lock as the check, so a scan that starts next finds no loop and
      // begins a new one.
      headset.advertisingLoop = false;
      return;
    }
    const bluetooth::AdvertisementData advertisement(headset.advertising.localName,
                                                     headset.advertising.manufacturerData);
    for (auto& [number, record] : managers_) {
      if (!record->scanning) continue;
      const std::optional<std::vector<Uuid>>& filter = record->filter;
      // Without a filter every headset passes. With one, a single listed service is enough, and an
      // empty list lets nothing through.
      const bool passes = !filter || std::any_of(filter->begin(), filter->end(), [&headset](const Uuid& uuid) {
        return std::find(headset.serviceUuids.begin(), headset.serviceUuids.end(), uuid) != headset.serviceUuids.end();
      });
      if (!passes) continue;
      effects.posts.push_back([weakManager = record->manager, id = headset.id, advertisement,
                               rssi = headset.advertising.rssi, generation = record->scanGeneration] {
        if (auto m = weakManager.lock()) m->postDiscover(id, advertisement, rssi, generation);
      });
    }
    radio_.asyncAfter(headset.advertising.intervalNs, [weak = weak_from_this(), index] {
      if (auto self = weak.lock()) self->advertise(index);
    });
  }
  effects.run();
}

void SimulatedCentral::notification(std::size_t index, std::uint64_t generation, const std::string& characteristic,
                                    Bytes value) {
  Effects effects;
  {
    std::lock_guard lock(mutex_);
    Headset& headset = *headsets_[index];
    if (headset.generation != generation || headset.state != Headset::LinkState::connected) return;
    const std::optional<Uuid> uuid = Uuid::fromString(characteristic);
    const Characteristic* found = nullptr;
    for (const Service& service : headset.table) {
      for (const Characteristic& c : service.characteristics()) {
        // If several services have a characteristic with this UUID, the first one in the table
        // gets the value.
        if (uuid && c.uuid() == *uuid && found == nullptr) found = &c;
      }
    }
    // A value of a characteristic the central has not discovered has nowhere to go.
    if (found == nullptr) return;
    const ManagerRecord* record = managerLocked(headset.manager);
    // The characteristic is copied into the post, because `found` points into the headset's table,
    // which may change as soon as the lock is released.
    effects.posts.push_back([weakManager = record == nullptr ? std::weak_ptr<SimulatedCentralManager>() : record->manager,
                             id = headset.id, c = *found, value = std::move(value)]() mutable {
      if (auto m = weakManager.lock()) {
        m->postPeripheral(id, [c, value = std::move(value)](bluetooth::PeripheralDelegate& d, bluetooth::Peripheral& p) {
          // The unsolicited id tells the delegate that this value is a notification and not the
          // answer to a read, which arrives through the same method.
          d.didUpdateValue(p, c, value, RequestId::unsolicited(), std::nullopt);
        });
      }
    });
    // Inside a radio block (the headset answering a request) the post keeps its place before the
    // answer; from anywhere else it queues behind the radio's work, in the order of the mutex.
    if (!radio_.isCurrent()) dispatchLocked(effects);
  }
  effects.run();
}

// ----- helpers -----

SimulatedCentral::Headset* SimulatedCentral::findLocked(const PeripheralId& id) {
  for (const std::unique_ptr<Headset>& headset : headsets_) {
    if (headset->id == id) return headset.get();
  }
  return nullptr;
}

const SimulatedCentral::Headset* SimulatedCentral::findLocked(const PeripheralId& id) const {
  return const_cast<SimulatedCentral*>(this)->findLocked(id);
}

SimulatedCentral::ManagerRecord* SimulatedCentral::managerLocked(std::uint64_t manager) {
  const auto found = managers_.find(manager);
  return found == managers_.end() ? nullptr : found->second.get();
}

const SimulatedCentral::ManagerRecord* SimulatedCentral::managerLocked(std::uint64_t manager) const {
  return const_cast<SimulatedCentral*>(this)->managerLocked(manager);
}

bool SimulatedCentral::isLinkedLocked(const Headset& headset, std::uint64_t manager) const {
  return headset.state == Headset::LinkState::connected && headset.manager == manager;
}

// Starts the next request unless one is under way or none is waiting. Both request() and finish()
// call it, so of three queued requests the second starts only when the first has come back.
void SimulatedCentral::scheduleServeLocked(std::size_t index) {
  Headset& headset = *headsets_[index];
  if (headset.serving || headset.requests.empty()) return;
  headset.serving = true;
  radio_.asyncAfter(uplinkNs(), [weak = weak_from_this(), index, generation = headset.generation] {
    if (auto self = weak.lock()) self->serve(index, generation);
  });
}

// Ends a link or an attempt and returns the headset to idle; an idle headset is left alone.
// Reports and the detach call are only collected, and the caller must run them after unlocking. An
// empty error stands for a disconnect that was asked for.
void SimulatedCentral::loseLinkLocked(Headset& headset, const std::optional<PlatformError>& error, Effects& effects) {
  if (headset.state == Headset::LinkState::idle) return;
  const ManagerRecord* record = managerLocked(headset.manager);
  const std::weak_ptr<SimulatedCentralManager> weakManager =
      record == nullptr ? std::weak_ptr<SimulatedCentralManager>() : record->manager;
  for (RequestId requestId : headset.connects) {
    effects.posts.push_back([weakManager, id = headset.id, requestId, error] {
      if (auto m = weakManager.lock()) m->postDisconnect(id, requestId, error);
    });
  }
  if (headset.sink) {
    // The sink moves into the call and so outlives the detach. An attempt that is still connecting
    // has no sink here; connectDue() then detaches its own.
    effects.calls.push_back([model = headset.model, sink = std::move(headset.sink)] { model->detach(sink.get()); });
  }
  headset.state = Headset::LinkState::idle;
  ++headset.generation;
  headset.manager = 0;
  headset.connects.clear();
  headset.connectEffect.reset();
  headset.sink.reset();
  headset.mtu = 23;
  // Waiting requests get no answers of their own; the disconnect report is all the manager hears.
  headset.requests.clear();
  // The finish() that would reset this belongs to the old generation and returns early. Left set,
  // it would keep the next link from ever serving a request.
  headset.serving = false;
  headset.table.clear();
  headset.discovered.clear();
  // Comes after the reset, because a headset whose state is still connected does not advertise.
  startAdvertisingLocked();
}

// A headset that is only connecting goes on advertising. The managers' filters play no part here;
// advertise() applies them.
bool SimulatedCentral::advertisesLocked(const Headset& headset) const {
  if (state_ != ManagerState::poweredOn || headset.state == Headset::LinkState::connected) return false;
  return std::any_of(managers_.begin(), managers_.end(), [](const auto& entry) { return entry.second->scanning; });
}

void SimulatedCentral::startAdvertisingLocked() {
  for (const std::unique_ptr<Headset>& headset : headsets_) {
    if (headset->advertisingLoop || !advertisesLocked(*headset)) continue;
    headset->advertisingLoop = true;
    // The first round comes after 1 ms for the first headset hosted, 2 ms for the second and so
    // on, so headsets started together are reported in the order they were hosted.
    radio_.asyncAfter((headset->order + 1) * kMillisecondNs, [weak = weak_from_this(), index = headset->order] {
      if (auto self = weak.lock()) self->advertise(index);
    });
  }
}

void SimulatedCentral::postAnswerLocked(const Headset& headset, std::uint64_t manager, Answer answer,
                                        Effects& effects) {
  const ManagerRecord* record = managerLocked(manager);
  if (record == nullptr) return;
  // The manager is the one that made the request, which need not own the link when the answer is a
  // not-connected error. The id is copied, since the post runs without the lock and must not touch
  // the headset.
  effects.posts.push_back([weakManager = record->manager, id = headset.id, answer = std::move(answer)]() mutable {
    if (auto m = weakManager.lock()) {
      m->postPeripheral(id, [answer = std::move(answer)](bluetooth::PeripheralDelegate& d, bluetooth::Peripheral& p) {
        deliver(d, p, answer);
      });
    }
  });
}

// Calls the delegate method that belongs to the request's kind, with the request's own id. Success
// and failure take the same path; the delegate has to look at the error.
void SimulatedCentral::deliver(bluetooth::PeripheralDelegate& delegate, bluetooth::Peripheral& peripheral,
                               const Answer& answer) {
  const Request& request = answer.request;
  switch (request.kind) {
    case Request::Kind::discoverServices:
      delegate.didDiscoverServices(peripheral, request.id, answer.error);
      break;
    case Request::Kind::discoverCharacteristics:
      // After an error there is no service found, so the one that was asked about is passed back.
      delegate.didDiscoverCharacteristics(peripheral, answer.service.value_or(*request.service), request.id,
                                          answer.error);
      break;
    case Request::Kind::read:
      delegate.didUpdateValue(peripheral, *request.characteristic, answer.value, request.id, answer.error);
      break;
    case Request::Kind::write:
      delegate.didWriteValue(peripheral, *request.characteristic, request.id, answer.error);
      break;
    // This kind is never answered; the case is here so that the switch covers all kinds.
    case Request::Kind::writeWithoutResponse:
      break;
    case Request::Kind::setNotify:
      delegate.didUpdateNotificationState(peripheral, *request.characteristic, request.id, answer.error);
      break;
  }
}

// Hands the collected posts to the radio as one block and leaves the calls to Effects::run(). This
// must happen under mutex_, so that reports are queued in the order of the state changes behind
// them. Functions that already run in a radio block skip it and post directly.
void SimulatedCentral::dispatchLocked(Effects& effects) {
  if (effects.posts.empty()) return;
  radio_.async([posts = std::move(effects.posts)]() mutable {
    for (auto& post : posts) post();
  });
  // Effects::run() comes next and must not send these posts a second time.
  effects.posts.clear();
}

}  // namespace moxell::sim
