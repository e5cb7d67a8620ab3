#pragma once

// PrivateBus: a dbus-daemon of the test's own, on a temporary configuration that lets every
// connection own any name and reach any other, listening in a temporary folder. The tests' stand-
// in for the system bus, so they never depend on one.
//
// start() runs `dbus-daemon --nofork --config-file=<temp> --print-address=<pipe>` and waits (5 s at
// most) for its address; nullopt when it cannot be started (no dbus-daemon installed). The daemon
// dies with the thread that started it (PR_SET_PDEATHSIG: call start() from the test's own
// thread), so a crashed test leaves no process behind; the destructor stops it (SIGTERM, then
// waitpid) and removes the folder, also when the test failed.

#include <sys/types.h>

#include <memory>
#include <string>

namespace moxell::testing {

class PrivateBus {
 public:
  // `denyBluez`: the bus policy refuses every message to org.bluez (AccessDenied), as a system
  // bus does for a user its BlueZ policy leaves out.
  static std::unique_ptr<PrivateBus> start(bool denyBluez = false);
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  // The address to connect to ("unix:path=...,guid=...").
  const std::string& address() const { return address_; }
  // The daemon's process id (to check that it is gone).
  pid_t pid() const { return pid_; }

 private:
  PrivateBus(std::string folder, pid_t pid, std::string address)
      : folder_(std::move(folder)), pid_(pid), address_(std::move(address)) {}

  std::string folder_;
  pid_t pid_;
  std::string address_;
};

}  // namespace moxell::testing
