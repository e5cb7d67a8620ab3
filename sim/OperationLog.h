#pragma once

// OperationLog: the ordered list of every request a simulated link received, so that a test
// compares a whole exchange with the expected sequence as one value:
//
//   EXPECT_EQ(connection->log(), (OperationLog{
//       LoggedOperation::discoverServices(),
//       LoggedOperation::requestMtu(512),
//       LoggedOperation::setNotify(GattUuids::batteryLevelCharacteristic, true)}));
//
// Entries are in the order the link received the requests (not the order of their answers), and
// include requests that failed or were never answered. only() and on() give sub-logs that keep
// the order. A plain value with equality; printed one entry per line, numbered from 1, so that a
// failed comparison shows both exchanges readably.

#include <cstddef>
#include <initializer_list>
#include <iosfwd>
#include <string_view>
#include <vector>

#include "sim/LoggedOperation.h"

namespace moxell::sim {

class OperationLog {
 public:
  OperationLog() = default;
  OperationLog(std::initializer_list<LoggedOperation> entries) : entries_(entries) {}
  explicit OperationLog(std::vector<LoggedOperation> entries) : entries_(std::move(entries)) {}

  const std::vector<LoggedOperation>& entries() const { return entries_; }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  void append(LoggedOperation op) { entries_.push_back(std::move(op)); }

  // The entries of one kind, in order.
  OperationLog only(OperationKind kind) const;
  // The entries on one characteristic (exact UUID text), in order.
  OperationLog on(std::string_view characteristic) const;

  friend bool operator==(const OperationLog&, const OperationLog&) = default;
  friend std::ostream& operator<<(std::ostream& os, const OperationLog& log);

 private:
  std::vector<LoggedOperation> entries_;
};

}  // namespace moxell::sim
