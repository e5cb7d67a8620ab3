/*
 * Writes a bus configuration into a fresh temporary folder, forks, and runs dbus-daemon in the
 * child with descriptor 3 as the pipe on which it prints its address. The parent reads that one
 * line, and only then builds the object that owns both the process and the folder. A failure on
 * the way gives back what was already made and returns null.
 */
#include "tests/bluez/support/PrivateBus.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace moxell::testing {

std::unique_ptr<PrivateBus> PrivateBus::start(bool denyBluez) {
  std::string folder = (std::filesystem::temp_directory_path() / "moxell-bus-XXXXXX").string();
  if (::mkdtemp(folder.data()) == nullptr) return nullptr;
  const std::string config = folder + "/bus.conf";
  {
    std::ofstream out(config);
    out << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n"
           "  <type>session</type>\n"
           "  <listen>unix:dir="
        << folder
        << "</listen>\n"
           "  <auth>EXTERNAL</auth>\n"
           "  <policy context=\"default\">\n"
           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
           "    <allow eavesdrop=\"true\"/>\n"
           "    <allow own=\"*\"/>\n"
        << (denyBluez ? "    <deny send_destination=\"org.bluez\"/>\n" : "")
        << "  </policy>\n"
           "</busconfig>\n";
  }
  int pipeFds[2];
  // Close-on-exec keeps both ends from leaking into the daemon; the child exempts descriptor 3
  // alone.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    std::filesystem::remove_all(folder);
    return nullptr;
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // A parent that died before prctl ran would never trigger the signal; a changed parent id
    // reveals it.
    if (::getppid() != parent) ::_exit(1);
    // dup2 of 3 onto itself would change nothing and leave close-on-exec set, so the flag is
    // cleared directly.
    if (pipeFds[1] == 3) {
      ::fcntl(3, F_SETFD, 0);
    } else {
      ::dup2(pipeFds[1], 3);  // dup2 clears close-on-exec on the copy
    }
    // The daemon's complaints (it may not raise its fd limit in a container) are not the test's.
    const int devNull = ::open("/dev/null", O_WRONLY);
    if (devNull >= 0) ::dup2(devNull, 2);
    const std::string configArg = "--config-file=" + config;
    ::execlp("dbus-daemon", "dbus-daemon", "--nofork", "--nopidfile", configArg.c_str(), "--print-address=3",
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(pipeFds[1]);
  std::string address;
  if (pid > 0) {
    pollfd waitFor{pipeFds[0], POLLIN, 0};
    char c = 0;
    while (::poll(&waitFor, 1, 5000) == 1 && ::read(pipeFds[0], &c, 1) == 1 && c != '\n') address.push_back(c);
  }
  ::close(pipeFds[0]);
  if (pid <= 0 || address.empty()) {
    // After a failed fork pid is -1, and kill(-1) would signal every process within reach.
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    std::filesystem::remove_all(folder);
    return nullptr;
  }
  return std::unique_ptr<PrivateBus>(new PrivateBus(std::move(folder), pid, std::move(address)));
}

PrivateBus::~PrivateBus() {
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
  // With an error code, a failed removal does not throw out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

}  // namespace moxell::testing
