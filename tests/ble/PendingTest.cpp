/*
 * Checks which completion of a suspended task counts when a value and an error compete, when one
 * comes before the task suspends, and when one comes from inside the start callback. On the usual
 * path a test spawns a coroutine that suspends on a Pending, runs the simulated runtime until it
 * is idle so that the suspension is armed, and then calls resume or fail from the test body.
 * Waiting on the task handle gives back the value or throws the error.
 */
#include "ble/Pending.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/support/MoxellError.h"
#include "platform/async/SimulatedRuntime.h"
#include "platform/async/TaskHandle.h"

namespace moxell {
namespace {

// Suspends on `pending`; `started` is set inside the suspension, after arming.
async::Task<std::string> park(std::shared_ptr<Pending<std::string>> pending, bool& started) {
  auto start = [&started] { started = true; };
  std::string value = co_await pending->suspend(start);
  co_return value;
}

async::Task<void> parkVoid(std::shared_ptr<Pending<>> pending) {
  auto start = [] {};
  co_await pending->suspend(start);
}

// Completes `pending` from inside its own suspension, as an answer on another thread could.
async::Task<void> completeWhileStarting(std::shared_ptr<Pending<>> pending) {
  // The capture by reference holds because the parameter lives in the coroutine frame until the
  // task ends.
  auto start = [&pending] { pending->resume(); };
  co_await pending->suspend(start);
}

// A task that succeeds gives the text "no failure", so a comparison with an expected error text
// fails readably.
std::string failureOf(async::TaskHandle<std::string>& handle) {
  try {
    handle.wait();
  } catch (const Error& e) {
    return e.description();
  }
  return "no failure";
}

class PendingTest : public ::testing::Test {
 protected:
  async::SimulatedRuntime sim{11};
  std::shared_ptr<Pending<std::string>> pending = std::make_shared<Pending<std::string>>();
  bool started = false;
};

TEST_F(PendingTest, FirstCompletionWinsOverALaterFailure) {
  async::TaskHandle<std::string> op = async::spawn(sim, park(pending, started));
  sim.runUntilIdle();
  ASSERT_TRUE(started);
  // The runtime is not run between these three calls, so the first one alone must fix the outcome.
  pending->resume("answer");
  pending->fail(MoxellError::timeout("read"));
  pending->resume("late");
  EXPECT_EQ(op.wait(), "answer");
}

TEST_F(PendingTest, FirstFailureWinsOverALaterValue) {
  async::TaskHandle<std::string> op = async::spawn(sim, park(pending, started));
  sim.runUntilIdle();
  pending->fail(MoxellError::timeout("read"));
  pending->resume("late");
  EXPECT_EQ(failureOf(op), R"(timeout(operation: "read"))");
}

TEST_F(PendingTest, CompletionBeforeArmingIsDroppedAndArmingWaitsForTheNext) {
  pending->resume("too early");
  pending->fail(MoxellError::notConnected());
  async::TaskHandle<std::string> op = async::spawn(sim, park(pending, started));
  sim.runUntilIdle();
  EXPECT_TRUE(started);
  // Still waiting here means that neither the early value nor the early error was stored for the
  // later suspension.
  EXPECT_FALSE(op.isDone());
  pending->resume("answer");
  EXPECT_EQ(op.wait(), "answer");
}

TEST_F(PendingTest, CompletionFromInsideStartResumesTheTask) {
  auto done = std::make_shared<Pending<>>();
  async::TaskHandle<void> op = async::spawn(sim, completeWhileStarting(done));
  sim.runUntilIdle();
  EXPECT_TRUE(op.isDone());
}

TEST_F(PendingTest, VoidPendingFailsWithTheGivenError) {
  auto done = std::make_shared<Pending<>>();
  async::TaskHandle<void> op = async::spawn(sim, parkVoid(done));
  sim.runUntilIdle();
  done->fail(MoxellError::disconnected("device disconnected"));
  done->resume();
  try {
    op.wait();
    // FAIL() returns from the test instead of throwing, so the handler below sees only what wait()
    // threw.
    FAIL() << "no failure";
  } catch (const Error& e) {
    ASSERT_NE(e.as<MoxellError>(), nullptr);
    EXPECT_EQ(*e.as<MoxellError>(), MoxellError::disconnected("device disconnected"));
  }
}

}  // namespace
}  // namespace moxell
