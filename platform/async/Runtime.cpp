/*
 * Picks the runtime that the calling thread's code uses and stops a runtime's core on destruction.
 * The free functions forward to whichever runtime is current at the call.
 */
#include "platform/async/Runtime.h"

#include "platform/Precondition.h"
#include "platform/async/ThreadPoolRuntime.h"

namespace moxell::async {

Runtime::~Runtime() {
  // Nothing is left to stop when no core was set or it has already been shut down.
  if (!core_ || core_->isShutDown()) return;
  MOXELL_PRECONDITION(!(detail::insideJob() && detail::currentCore() == core_.get()),
                      "a runtime is not destroyed from one of its own jobs");
  core_->shutdown();
}

Runtime& Runtime::shared() {
  // Never destroyed: tasks and threads may outlive every static object at exit.
  static Runtime* const runtime = new ThreadPoolRuntime();
  return *runtime;
}

Runtime& Runtime::current() {
  // A core set for this thread, by a running task or a scope, takes precedence over the shared
  // runtime.
  if (detail::RuntimeCore* core = detail::currentCore()) return *core->facade();
  return shared();
}

std::uint64_t nowNs() { return Runtime::current().nowNs(); }

std::int64_t randomInRange(std::int64_t lo, std::int64_t hi) {
  MOXELL_PRECONDITION(lo <= hi, "randomInRange needs lo <= hi");
  return Runtime::current().randomInRange(lo, hi);
}

}  // namespace moxell::async
