#pragma once

// CancellationError: what a cancelled task's cancellation points throw.
//
// Thrown by checkCancellation(), by sleepNs() and yieldNow() on a cancelled task, and stored as
// the result of a task that was spawned on (or still suspended in) a runtime that has been shut
// down. It carries no payload: every CancellationError equals every other one. moxell::Error
// holds it as one of its alternatives.

#include <exception>

namespace moxell::async {

class CancellationError : public std::exception {
 public:
  const char* what() const noexcept override { return "CancellationError"; }
  friend bool operator==(const CancellationError&, const CancellationError&) noexcept { return true; }
};

}  // namespace moxell::async
