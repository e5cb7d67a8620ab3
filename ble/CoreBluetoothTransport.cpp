// CoreBluetoothTransport: construction, adapter state and scanning.

#include "ble/CoreBluetoothTransport.h"

#include <utility>
#include <vector>

#include "protocol/DeviceModel.h"

namespace moxell {

CoreBluetoothTransport::CoreBluetoothTransport() : adapterOn_(std::make_shared<CurrentValue<bool>>(false)) {}

std::shared_ptr<CoreBluetoothTransport> CoreBluetoothTransport::create(
    const bluetooth::CentralManagerFactory& makeCentral) {
  // The central manager takes the transport as its delegate, so a shared_ptr to it must exist
  // first; central_ is therefore set here and not in the constructor.
  std::shared_ptr<CoreBluetoothTransport> transport(new CoreBluetoothTransport());
  transport->central_ = makeCentral(transport, transport->queue_);
  return transport;
}

async::AsyncStream<bool> CoreBluetoothTransport::bluetoothState() { return adapterOn_->stream(); }

async::AsyncStream<DiscoveredDevice> CoreBluetoothTransport::scan() {
  auto [stream, feeder] = async::AsyncStream<DiscoveredDevice>::makeStream();
  std::uint64_t key;
  {
    std::lock_guard lock(mutex_);
    key = nextScanKey_++;
    scanContinuations_.emplace(key, feeder);
  }
  // Read after registering: a powered-on report from now on finds this stream and starts the scan.
  if (central_->state() == bluetooth::ManagerState::poweredOn) {
    // The block holds the transport weakly, so a queued start does not keep it alive and does
    // nothing once it is gone.
    queue_.async([weak = weak_from_this()] {
      if (std::shared_ptr<CoreBluetoothTransport> self = weak.lock()) self->startScanIfWanted();
    });
  }
  // Ending the stream is what takes its entry out of the table; a leftover entry would keep the
  // scan wanted for good.
  feeder.onTermination([weak = weak_from_this(), key](async::StreamTermination) {
    if (std::shared_ptr<CoreBluetoothTransport> self = weak.lock()) self->removeScanSubscriber(key);
  });
  // A structured binding is not moved implicitly on return, so the move is spelled out.
  return std::move(stream);
}

void CoreBluetoothTransport::removeScanSubscriber(std::uint64_t key) {
  // Declared outside the locked block, so the feeder is destroyed only after the mutex is
  // released.
  async::StreamFeeder<DiscoveredDevice> removed;
  bool last;
  {
    std::lock_guard lock(mutex_);
    auto it = scanContinuations_.find(key);
    if (it == scanContinuations_.end()) return;
    removed = std::move(it->second);
    scanContinuations_.erase(it);
    last = scanContinuations_.empty();
  }
  // With streams 0 and 1 registered, ending 0 queues nothing; ending 1 empties the table and
  // queues the stop.
  if (last) {
    queue_.async([weak = weak_from_this()] {
      if (std::shared_ptr<CoreBluetoothTransport> self = weak.lock()) self->stopScanIfUnwanted();
    });
  }
}

// A stream ending while another starts queues a stop and a start in either order; deciding from
// the table when each block runs leaves the scan running exactly while a stream lives.
void CoreBluetoothTransport::startScanIfWanted() {
  bool wanted;
  {
    std::lock_guard lock(mutex_);
    wanted = !scanContinuations_.empty();
  }
  // Several streams may each have queued a start; the isScanning() check lets the first block
  // start the scan and makes the later ones do nothing.
  if (wanted && central_->state() == bluetooth::ManagerState::poweredOn && !central_->isScanning()) {
    central_->scanForPeripherals(std::nullopt);
  }
}

void CoreBluetoothTransport::stopScanIfUnwanted() {
  bool wanted;
  {
    std::lock_guard lock(mutex_);
    wanted = !scanContinuations_.empty();
  }
  // A stream registered after this stop was queued makes wanted true, and the running scan carries
  // on for it.
  if (!wanted && central_->isScanning()) central_->stopScan();
}

void CoreBluetoothTransport::didUpdateState(bluetooth::ManagerState state) {
  adapterOn_->setValue(state == bluetooth::ManagerState::poweredOn);
  if (state != bluetooth::ManagerState::poweredOn) return;
  // Streams made while the adapter was off had no start queued by scan(), so this report has to
  // queue it for them.
  bool streams;
  {
    std::lock_guard lock(mutex_);
    streams = !scanContinuations_.empty();
  }
  if (streams) {
    queue_.async([weak = weak_from_this()] {
      if (std::shared_ptr<CoreBluetoothTransport> self = weak.lock()) self->startScanIfWanted();
    });
  }
}

void CoreBluetoothTransport::didDiscover(const std::shared_ptr<bluetooth::Peripheral>& peripheral,
                                         const bluetooth::AdvertisementData& advertisement, std::int64_t rssi) {
  std::optional<std::string> name = advertisement.localName();
  if (!name) name = peripheral->name();
  // An advertisement without a name, or with a name that gives no model, is dropped before any
  // stream sees it.
  if (!name) return;
  const std::optional<DeviceModel> model = DeviceModel::fromAdvertisedName(*name);
  if (!model) return;
  const DiscoveredDevice device(DeviceId(peripheral->identifier().toString()), *name, *model, rssi);

  // The feeders are copied under the mutex and fed after its release: a stream that ends meanwhile
  // calls removeScanSubscriber(), which locks the same non-recursive mutex. A stream removed
  // between the copy and the loop can still be yielded to.
  std::vector<async::StreamFeeder<DiscoveredDevice>> feeders;
  {
    std::lock_guard lock(mutex_);
    feeders.reserve(scanContinuations_.size());
    for (const auto& [key, feeder] : scanContinuations_) feeders.push_back(feeder);
  }
  for (const async::StreamFeeder<DiscoveredDevice>& feeder : feeders) feeder.yield(device);
}

// The answer is a snapshot: the table may change as soon as the mutex is released.
bool CoreBluetoothTransport::hasConnection(const bluetooth::PeripheralId& id) const {
  std::lock_guard lock(mutex_);
  return connections_.contains(id);
}

bool CoreBluetoothTransport::hasPendingConnect(const bluetooth::PeripheralId& id) const {
  std::lock_guard lock(mutex_);
  return connectPending_.contains(id);
}

}  // namespace moxell
