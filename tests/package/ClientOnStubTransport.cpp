// A host program on the installed Moxell::Kit: a client on the host's own transport, whose
// adapter is off. Exits 0 only when connecting goes through that transport once and gives back its
// error unchanged, with no session registered.

#include <atomic>
#include <cstdio>
#include <memory>

#include "core/client/MoxellClient.h"
#include "core/config/InMemoryConfigStore.h"
#include "core/support/Error.h"
#include "core/support/GattConnection.h"
#include "core/support/MoxellError.h"
#include "core/support/Transport.h"
#include "platform/async/BlockOn.h"

namespace {

using moxell::DeviceId;
using moxell::DiscoveredDevice;
using moxell::Error;
using moxell::GattConnection;
using moxell::MoxellError;
namespace async = moxell::async;

// A radio that finds nothing, reports itself off once and refuses every connection.
class AdapterOffTransport final : public moxell::Transport {
 public:
  async::AsyncStream<DiscoveredDevice> scan() override {
    auto [stream, feeder] = async::AsyncStream<DiscoveredDevice>::makeStream();
    feeder.finish();
    return std::move(stream);
  }

  async::AsyncStream<bool> bluetoothState() override {
    auto [stream, feeder] = async::AsyncStream<bool>::makeStream();
    feeder.yield(false);
    feeder.finish();
    return std::move(stream);
  }

  async::Task<std::shared_ptr<GattConnection>> connect(DeviceId) override {
    connectCalls.fetch_add(1);
    throw Error(MoxellError::bluetoothOff());
    co_return nullptr;
  }

  std::atomic<int> connectCalls{0};
};

}  // namespace

int main() {
  auto transport = std::make_shared<AdapterOffTransport>();
  auto client = moxell::MoxellClient::create(transport, std::make_shared<moxell::InMemoryConfigStore>());
  const DiscoveredDevice device(DeviceId("00:11:22:33:44:55"), "Piko-0042", moxell::DeviceModel::piko, -61);

  const moxell::Result<std::shared_ptr<moxell::DeviceSession>> result =
      async::blockOn(client->connect(device));

  const MoxellError* error = result ? nullptr : result.error().as<MoxellError>();
  if (error == nullptr || *error != MoxellError::bluetoothOff() || transport->connectCalls != 1 ||
      !client->sessions()->value().empty()) {
    std::fprintf(stderr, "ClientOnStubTransport: connect gave %s after %d transport calls\n",
                 result ? "a session" : result.error().description().c_str(),
                 transport->connectCalls.load());
    return 1;
  }
  std::printf("ClientOnStubTransport: connect failed with %s, as the transport said\n",
              error->description().c_str());
  return 0;
}
