// The demo program with --bluez on a machine where the scan cannot find a headset: each reason
// told apart, from what the transport's central reported, and no output folder left behind. The
// system bus is a private dbus-daemon (DBUS_SYSTEM_BUS_ADDRESS) with the BlueZ test daemon on it,
// on real threads and the real clock.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "tests/bluez/support/BluezTestDaemon.h"
#include "tests/bluez/support/PrivateBus.h"

namespace {

namespace fs = std::filesystem;
using moxell::testing::BluezTestDaemon;
using moxell::testing::PrivateBus;

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class DemoBluezTest : public ::testing::Test {
 protected:
  DemoBluezTest() {
    char folder[] = "/tmp/DemoBluezTest.XXXXXX";
    dir_ = mkdtemp(folder);
  }
  ~DemoBluezTest() override { fs::remove_all(dir_); }

  // Runs `moxell-demo --bluez --seconds 1` on the system bus at `busAddress`; gives its exit
  // status and its output (standard output and error) in `output`.
  int runOnBus(const std::string& busAddress) {
    const fs::path log = dir_ / "output.txt";
    const std::string command = "DBUS_SYSTEM_BUS_ADDRESS='" + busAddress + "' " + MOXELL_DEMO_PROGRAM +
                                " --bluez --seconds 1 --out " + out().string() + " >" + log.string() + " 2>&1";
    const int status = std::system(command.c_str());
    output = readFile(log);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  fs::path out() const { return dir_ / "out"; }

  fs::path dir_;
  std::string output;
};

constexpr const char* kScanning = "Scanning for headsets through BlueZ\n";
constexpr const char* kNoHeadset = "moxell-demo: the scan found no headset: ";

TEST_F(DemoBluezTest, NoSystemBusIsToldApart) {
  EXPECT_EQ(runOnBus("unix:path=" + (dir_ / "no-bus").string()), 1) << output;
  EXPECT_EQ(output.rfind(std::string(kScanning) + kNoHeadset + "cannot reach the system D-Bus (", 0), 0u) << output;
  EXPECT_FALSE(fs::exists(out())) << "nothing to write, no folder";
}

TEST_F(DemoBluezTest, EachReasonTheCentralReportsIsToldApart) {
  struct Case {
    const char* name;
    bool daemon;
    bool denyBluez;
    bool powered;
    const char* reason;
  };
  constexpr Case kCases[] = {
      {"no bluetoothd", false, false, true, "bluetoothd is not running: nothing owns org.bluez on the system bus"},
      {"access denied", true, true, true,
       "the system bus denies this user access to BlueZ (add the user to the bluetooth group and log in again)"},
      {"adapter off", true, false, false, "the Bluetooth adapter is switched off (bluetoothctl power on)"},
      {"no headset in range", true, false, true,
       "no headset answered the scan within 3 s (is one switched on and within reach?)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<PrivateBus> bus = PrivateBus::start(c.denyBluez);
    ASSERT_NE(bus, nullptr) << "dbus-daemon could not be started";
    std::unique_ptr<BluezTestDaemon> daemon;
    if (c.daemon) {
      BluezTestDaemon::Options options;
      options.powered = c.powered;
      daemon = BluezTestDaemon::start(bus->address(), options);
      ASSERT_NE(daemon, nullptr);
    }
    EXPECT_EQ(runOnBus(bus->address()), 1) << output;
    EXPECT_EQ(output, std::string(kScanning) + kNoHeadset + c.reason + "\n");
    EXPECT_FALSE(fs::exists(out())) << "nothing to write, no folder";
  }
}

}  // namespace
