/*
 * Feeds headset advertisements to open scans and turns a connect call into a connection, a chosen
 * error or an endless wait. The methods share one pattern: copy what is needed under mutex_,
 * release it, then call streams, connections or the setup function, which may call back in. The
 * Bluetooth state lives outside that lock in bluetoothOn_, and scan(), connect(), addHeadset() and
 * advertise() each read it for themselves.
 */
#include "sim/SimulatedTransport.h"

#include <utility>

#include "core/support/Error.h"
#include "platform/async/Continuation.h"

namespace moxell::sim {

std::shared_ptr<SimulatedTransport> SimulatedTransport::create(async::Runtime& runtime) {
  return std::shared_ptr<SimulatedTransport>(new SimulatedTransport(runtime));
}

SimulatedTransport::SimulatedTransport(async::Runtime& runtime)
    : runtime_(runtime), queue_(runtime), bluetoothOn_(std::make_shared<CurrentValue<bool>>(true)) {}

// The caller must hold mutex_, which isn't recursive, so this must not lock it. A headset whose
// name gives no DeviceModel is left out, though connect() still finds it by identifier.
std::vector<DiscoveredDevice> SimulatedTransport::advertisementsLocked() const {
  std::vector<DiscoveredDevice> devices;
  for (const std::shared_ptr<HeadsetModel>& headset : headsets_) {
    if (std::optional<DeviceModel> model = DeviceModel::fromAdvertisedName(headset->advertisedName())) {
      devices.emplace_back(DeviceId(headset->identifier()), headset->advertisedName(), *model,
                           headset->rssi());
    }
  }
  return devices;
}

void SimulatedTransport::announce(const std::vector<DiscoveredDevice>& devices,
                                  const std::vector<async::StreamFeeder<DiscoveredDevice>>& scanners) const {
  for (const async::StreamFeeder<DiscoveredDevice>& scanner : scanners) {
    for (const DiscoveredDevice& device : devices) scanner.yield(device);
  }
}

async::AsyncStream<DiscoveredDevice> SimulatedTransport::scan() {
  auto [stream, feeder] = async::AsyncStream<DiscoveredDevice>::makeStream();
  const bool on = bluetoothOn_->value();
  std::uint64_t scanId = 0;
  std::vector<DiscoveredDevice> devices;
  {
    // Registering the scanner and taking the snapshot share one lock, as do adding a headset and
    // copying the scanners in addHeadset(). With Bluetooth on, a headset added at the same time is
    // therefore either in this snapshot or announced there, neither missed nor given twice.
    std::lock_guard lock(mutex_);
    scanId = nextScanId_++;
    scanners_.emplace(scanId, feeder);
    if (on) devices = advertisementsLocked();
  }
  // Weak, because a termination handler with a strong pointer would keep the transport alive for
  // as long as the stream keeps the handler.
  std::weak_ptr<SimulatedTransport> weak = weak_from_this();
  feeder.onTermination([weak, scanId](async::StreamTermination) {
    if (std::shared_ptr<SimulatedTransport> self = weak.lock()) self->endScan(scanId);
  });
  announce(devices, {feeder});
  // A structured binding isn't moved implicitly on return, so without std::move this would ask for
  // a copy.
  return std::move(stream);
}

void SimulatedTransport::endScan(std::uint64_t scanId) {
  // Declared outside the lock's scope so that the feeder is destroyed after mutex_ is released.
  async::StreamFeeder<DiscoveredDevice> ended;
  {
    std::lock_guard lock(mutex_);
    auto it = scanners_.find(scanId);
    if (it == scanners_.end()) return;
    ended = std::move(it->second);
    scanners_.erase(it);
  }
}

async::AsyncStream<bool> SimulatedTransport::bluetoothState() { return bluetoothOn_->stream(); }

async::Task<std::shared_ptr<GattConnection>> SimulatedTransport::connect(DeviceId id) {
  // Keeps the transport alive across the co_await: the caller may drop its last reference during
  // the wait, and the code after it uses members.
  const std::shared_ptr<SimulatedTransport> self = shared_from_this();
  if (!bluetoothOn_->value()) throw Error(MoxellError::bluetoothOff());
  std::shared_ptr<HeadsetModel> headset;
  std::optional<FaultEffect<MoxellError>> effect;
  std::uint64_t delayNs = 0;
  {
    std::lock_guard lock(mutex_);
    for (const std::shared_ptr<HeadsetModel>& h : headsets_) {
      if (DeviceId(h->identifier()) == id) headset = h;
    }
    if (headset) {
      effect = connectFaults_.match(OperationKind::connect, id.value());
      delayNs = connectDelayNs_;
    }
  }
  if (!headset) throw Error(MoxellError::notConnected());

  using Kind = FaultEffect<MoxellError>::Kind;
  // The fault's delay adds to the general one: 20 from the fault and 5 from connectDelayNs_ make
  // 25. Failing and dropped connects wait for it too, because their errors are thrown after the
  // co_await.
  if (effect) delayNs += effect->delayNs;
  const bool answered = !effect || effect->kind != Kind::noAnswer;
  auto arm = [this, delayNs, answered](async::Continuation<void> continuation) {
    if (!answered) return;  // the connect never ends
    if (delayNs == 0) {
      queue_.async([continuation] { continuation.resume(); });
    } else {
      queue_.asyncAfter(delayNs, [continuation] { continuation.resume(); });
    }
  };
  co_await async::withContinuation<void>(arm);
  if (effect && effect->kind == Kind::fail) throw Error(*effect->error);
  if (effect && effect->kind == Kind::dropLink) {
    throw Error(MoxellError::disconnected(effect->reason));
  }
  // Read again because the state may have changed during the wait. A fail or dropLink fault has
  // already thrown its own error by now, so it takes precedence.
  if (!bluetoothOn_->value()) throw Error(MoxellError::disconnected("bluetooth powered off"));

  std::shared_ptr<SimulatedConnection> previous;
  {
    std::lock_guard lock(mutex_);
    if (dropsEarlierLink_) {
      auto it = connections_.find(id.value());
      if (it != connections_.end() && !it->second.empty()) previous = it->second.back();
    }
  }
  if (previous) previous->dropLink("device disconnected");
  std::shared_ptr<SimulatedConnection> connection = SimulatedConnection::create(headset, runtime_, id);
  std::shared_ptr<std::function<void(SimulatedConnection&)>> setup;
  {
    std::lock_guard lock(mutex_);
    // Listed before the setup runs, so the setup can already find it with lastConnection().
    // Copying setup_ as a shared_ptr means a setConnectionSetup() meanwhile can't destroy the
    // function being run.
    connections_[id.value()].push_back(connection);
    setup = setup_;
  }
  if (setup && *setup) (*setup)(*connection);
  co_return connection;
}

std::shared_ptr<HeadsetModel> SimulatedTransport::addHeadset(std::shared_ptr<HeadsetModel> headset) {
  const bool on = bluetoothOn_->value();
  std::vector<async::StreamFeeder<DiscoveredDevice>> scanners;
  std::vector<DiscoveredDevice> devices;
  {
    std::lock_guard lock(mutex_);
    headsets_.push_back(headset);
    if (on) {
      if (std::optional<DeviceModel> model = DeviceModel::fromAdvertisedName(headset->advertisedName())) {
        devices.emplace_back(DeviceId(headset->identifier()), headset->advertisedName(), *model,
                             headset->rssi());
      }
      for (const auto& [scanId, feeder] : scanners_) scanners.push_back(feeder);
    }
  }
  announce(devices, scanners);
  return headset;
}

std::shared_ptr<HeadsetModel> SimulatedTransport::headset(const DeviceId& id) const {
  std::lock_guard lock(mutex_);
  for (const std::shared_ptr<HeadsetModel>& h : headsets_) {
    if (DeviceId(h->identifier()) == id) return h;
  }
  return nullptr;
}

void SimulatedTransport::setBluetoothOn(bool on) {
  // Set before the links are dropped, so a connect that resumes from its wait in between sees
  // Bluetooth off and fails.
  bluetoothOn_->setValue(on);
  std::vector<std::shared_ptr<SimulatedConnection>> live;
  {
    std::lock_guard lock(mutex_);
    // Connections are not removed from connections_ when their link ends, so this gathers ended
    // ones too.
    for (const auto& [id, list] : connections_) live.insert(live.end(), list.begin(), list.end());
  }
  if (on) {
    advertise();
  } else {
    for (const std::shared_ptr<SimulatedConnection>& c : live) c->dropLink("bluetooth powered off");
  }
}

void SimulatedTransport::advertise() {
  if (!bluetoothOn_->value()) return;
  std::vector<async::StreamFeeder<DiscoveredDevice>> scanners;
  std::vector<DiscoveredDevice> devices;
  {
    std::lock_guard lock(mutex_);
    devices = advertisementsLocked();
    for (const auto& [scanId, feeder] : scanners_) scanners.push_back(feeder);
  }
  announce(devices, scanners);
}

void SimulatedTransport::addConnectFault(Fault fault) {
  std::lock_guard lock(mutex_);
  connectFaults_.add(std::move(fault));
}

void SimulatedTransport::setConnectDelayNs(std::uint64_t delayNs) {
  std::lock_guard lock(mutex_);
  connectDelayNs_ = delayNs;
}

void SimulatedTransport::setDropsEarlierLink(bool drops) {
  std::lock_guard lock(mutex_);
  dropsEarlierLink_ = drops;
}

// An empty function may be passed to turn the setup off, since connect() tests it before the call.
void SimulatedTransport::setConnectionSetup(std::function<void(SimulatedConnection&)> setup) {
  auto shared = std::make_shared<std::function<void(SimulatedConnection&)>>(std::move(setup));
  std::lock_guard lock(mutex_);
  setup_ = std::move(shared);
}

std::vector<std::shared_ptr<SimulatedConnection>> SimulatedTransport::connections(const DeviceId& id) const {
  std::lock_guard lock(mutex_);
  auto it = connections_.find(id.value());
  if (it == connections_.end()) return {};
  return it->second;
}

std::shared_ptr<SimulatedConnection> SimulatedTransport::lastConnection(const DeviceId& id) const {
  std::lock_guard lock(mutex_);
  auto it = connections_.find(id.value());
  if (it == connections_.end() || it->second.empty()) return nullptr;
  return it->second.back();
}

}  // namespace moxell::sim
