#include "core/client/MoxellClient.h"

#include <utility>
#include <vector>

namespace moxell {

std::shared_ptr<MoxellClient> MoxellClient::create(std::shared_ptr<Transport> transport,
                                                   std::shared_ptr<ConfigStore> store) {
  auto client = std::make_shared<MoxellClient>(PassKey{}, transport, std::move(store));
  client->btTask_ = async::spawn(followBluetoothState(std::move(transport), client));
  return client;
}

MoxellClient::MoxellClient(PassKey, std::shared_ptr<Transport> transport,
                           std::shared_ptr<ConfigStore> store)
    : transport_(std::move(transport)),
      store_(std::move(store)),
      sessions_(std::make_shared<CurrentValue<Sessions>>(Sessions{})),
      bluetoothState_(std::make_shared<CurrentValue<bool>>(false)) {}

MoxellClient::~MoxellClient() {
  // The task holds the transport and waits on its stream: left alone it would keep the
  // transport alive until the adapter next changes state, which may be never.
  if (btTask_) btTask_.cancel();
}

async::Task<void> MoxellClient::followBluetoothState(std::shared_ptr<Transport> transport,
                                                     std::weak_ptr<MoxellClient> weak) {
  async::AsyncStream<bool> states = transport->bluetoothState();
  while (std::optional<bool> on = co_await states.next()) {
    const std::shared_ptr<MoxellClient> client = weak.lock();
    if (!client) co_return;
    client->bluetoothState_->setValue(*on);
  }
}

async::AsyncStream<DiscoveredDevice> MoxellClient::scan() { return transport_->scan(); }

async::Task<MoxellClient::ConnectResult> MoxellClient::connect(DiscoveredDevice device) {
  const std::shared_ptr<MoxellClient> self = shared_from_this();
  // Declared outside the lock so that the copies of sessions die after it is released.
  Sessions snapshot;
  std::shared_ptr<DeviceSession> existing;
  async::TaskHandle<ConnectResult> running;
  {
    // The registration check and the bring-up table are consulted in one hold: a bring-up
    // registers its session before it leaves the table, so a caller sees one or the other.
    std::lock_guard lock(mutex_);
    snapshot = sessions_->value();
    if (auto it = snapshot.find(device.id()); it != snapshot.end() &&
        it->second->state()->value().kind() != DeviceState::Kind::disconnected) {
      existing = it->second;
    } else if (auto b = bringUps_.find(device.id()); b != bringUps_.end()) {
      running = b->second.task;
    } else {
      const std::uint64_t token = ++nextToken_;
      running = async::spawn(bringUp(device, token));
      bringUps_.emplace(device.id(), BringUp{token, running});
    }
  }
  if (existing) co_return ConnectResult(std::move(existing));
  ConnectResult result = co_await running.value();
  co_return result;
}

async::Task<MoxellClient::ConnectResult> MoxellClient::bringUp(DiscoveredDevice device,
                                                               std::uint64_t token) {
  const std::shared_ptr<MoxellClient> self = shared_from_this();
  std::shared_ptr<GattConnection> connection;
  std::optional<Error> failure;
  try {
    connection = co_await transport_->connect(device.id());
  } catch (...) {
    failure = Error::fromCurrentException();
  }
  if (failure) {
    endBringUp(device.id(), token);
    co_return std::unexpected(std::move(*failure));
  }

  std::shared_ptr<DeviceSession> session =
      DeviceSession::create(device.id(), device.name(), device.model(), std::move(connection),
                            store_, DeviceSession::defaultHostClock());
  Result<void> up = co_await session->initialize();
  if (!up) {
    co_await session->disconnect();
    endBringUp(device.id(), token);
    co_return std::unexpected(std::move(up.error()));
  }

  std::shared_ptr<DeviceSession> replaced;
  sessions_->update([&](Sessions& sessions) {
    replaced = std::exchange(sessions[device.id()], session);
  });
  // `replaced` (a disconnected session) is released here, outside the value's mutex.
  endBringUp(device.id(), token);
  co_return ConnectResult(std::move(session));
}

void MoxellClient::endBringUp(const DeviceId& id, std::uint64_t token) {
  std::optional<BringUp> ended;
  {
    std::lock_guard lock(mutex_);
    auto it = bringUps_.find(id);
    if (it == bringUps_.end() || it->second.token != token) return;
    ended = std::move(it->second);
    bringUps_.erase(it);
  }
}

async::Task<void> MoxellClient::disconnect(DeviceId id) {
  const std::shared_ptr<MoxellClient> self = shared_from_this();
  std::shared_ptr<DeviceSession> found;
  {
    const Sessions snapshot = sessions_->value();
    if (auto it = snapshot.find(id); it != snapshot.end()) found = it->second;
  }
  if (found) co_await found->disconnect();

  // Only the session disconnected above leaves: a connect() may have registered a new one
  // under this id meanwhile.
  std::shared_ptr<DeviceSession> removed;
  sessions_->update([&](Sessions& sessions) {
    if (!found) return;
    if (auto it = sessions.find(id); it != sessions.end() && it->second == found) {
      removed = std::move(it->second);
      sessions.erase(it);
    }
  });
}

async::Task<void> MoxellClient::disconnectAll() {
  const std::shared_ptr<MoxellClient> self = shared_from_this();
  const Sessions snapshot = sessions_->value();
  for (const auto& entry : snapshot) co_await entry.second->disconnect();

  // By identity, in one publication: sessions registered during the loop stay.
  std::vector<std::shared_ptr<DeviceSession>> removed;
  sessions_->update([&](Sessions& sessions) {
    for (const auto& [id, session] : snapshot) {
      if (auto it = sessions.find(id); it != sessions.end() && it->second == session) {
        removed.push_back(std::move(it->second));
        sessions.erase(it);
      }
    }
  });
}

}  // namespace moxell
