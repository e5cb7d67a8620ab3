/*
 * Copies matching entries into sub-logs and prints a log as a count followed by numbered entries.
 */
#include "sim/OperationLog.h"

#include <ostream>

namespace moxell::sim {

OperationLog OperationLog::only(OperationKind kind) const {
  OperationLog out;
  for (const LoggedOperation& op : entries_) {
    if (op.kind == kind) out.append(op);
  }
  return out;
}

OperationLog OperationLog::on(std::string_view characteristic) const {
  OperationLog out;
  for (const LoggedOperation& op : entries_) {
    if (op.characteristic == characteristic) out.append(op);
  }
  return out;
}

std::ostream& operator<<(std::ostream& os, const OperationLog& log) {
  os << "OperationLog of " << log.size() << (log.size() == 1 ? " entry" : " entries");
  for (std::size_t i = 0; i < log.entries_.size(); ++i) {
    // The line break comes before each entry, so the text never ends in one and an empty log
    // prints a single line.
    os << "\n  " << (i + 1) << ". " << log.entries_[i];
  }
  return os;
}

}  // namespace moxell::sim
