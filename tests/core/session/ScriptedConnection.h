#pragma once

// ScriptedConnection: a GattConnection that forwards every operation to a SimulatedConnection and,
// once a write has ended (also when it failed), calls a hook with the characteristic and the
// bytes. The firmware-update tests answer the kit's opcodes from the hook through the headset's
// notify() and the connection's dropLink(), the way a headset answers after it has taken a write.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "core/support/GattConnection.h"
#include "sim/SimulatedConnection.h"

namespace moxell {

class ScriptedConnection final : public GattConnection {
 public:
  using AfterWrite = std::function<void(std::string_view characteristic, const Bytes& value)>;

  ScriptedConnection(std::shared_ptr<sim::SimulatedConnection> inner, AfterWrite afterWrite)
      : inner_(std::move(inner)), afterWrite_(std::move(afterWrite)) {}

  DeviceId id() const override { return inner_->id(); }
  std::shared_ptr<CurrentValue<bool>> connected() const override { return inner_->connected(); }
  std::shared_ptr<CurrentValue<LinkInfo>> link() const override { return inner_->link(); }
  bool has(std::string_view characteristic) const override { return inner_->has(characteristic); }
  async::Task<void> discoverServices() override { return inner_->discoverServices(); }
  async::Task<std::int64_t> requestMtu(std::int64_t wanted) override {
    return inner_->requestMtu(wanted);
  }
  async::Task<Bytes> read(std::string characteristic) override {
    return inner_->read(std::move(characteristic));
  }
  async::Task<void> write(std::string characteristic, Bytes value) override {
    return writeThenHook(inner_, afterWrite_, std::move(characteristic), std::move(value));
  }
  async::Task<void> setNotify(std::string characteristic, bool enable) override {
    return inner_->setNotify(std::move(characteristic), enable);
  }
  async::Task<void> requestHighThroughput() override { return inner_->requestHighThroughput(); }
  async::AsyncStream<Bytes> observe(std::string_view characteristic) override {
    return inner_->observe(characteristic);
  }
  async::Task<void> disconnect() override { return inner_->disconnect(); }

 private:
  static async::Task<void> writeThenHook(std::shared_ptr<sim::SimulatedConnection> inner,
                                         AfterWrite afterWrite, std::string characteristic,
                                         Bytes value) {
    std::exception_ptr failure;
    try {
      co_await inner->write(characteristic, value);
    } catch (...) {
      failure = std::current_exception();
    }
    afterWrite(characteristic, value);
    if (failure) std::rethrow_exception(failure);
  }

  const std::shared_ptr<sim::SimulatedConnection> inner_;
  const AfterWrite afterWrite_;
};

}  // namespace moxell
