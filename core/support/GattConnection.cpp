/*
 * Supplies the defaults a connection inherits unless it overrides them: a read bracketed by two
 * clock stamps, and a throughput request that does nothing.
 */
#include "core/support/GattConnection.h"

#include <utility>

#include "platform/async/Runtime.h"

namespace moxell {

async::Task<TimedRead> GattConnection::readTimed(std::string characteristic) {
  const std::uint64_t sentNs = async::nowNs();
  Bytes value = co_await read(std::move(characteristic));
  const std::uint64_t receivedNs = async::nowNs();
  co_return TimedRead(std::move(value), sentNs, receivedNs);
}

async::Task<void> GattConnection::requestHighThroughput() { co_return; }

}  // namespace moxell
