// Raw packet capture: the exact capture line, and the process-wide callback's storage: read
// back, replacement, release outside the lock, and calls from several streams at once.

#include "core/session/RawPacketCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "protocol/Bytes.h"
#include "protocol/DeviceConfig.h"
#include "protocol/DeviceHardware.h"
#include "protocol/DeviceModel.h"
#include "protocol/ImpedanceMode.h"
#include "protocol/OutputMode.h"

namespace moxell {
namespace {

const Bytes kPacket0AFF = {0x0A, 0xFF};
// The same packet with a digital-input tail: one byte of input bits and the bit count 8.
const Bytes kPacket0AFFWithInputTail = {0x0A, 0xFF, 0x01, 0x08};
// Each of the sixteen hexadecimal digits occurs once, in rising order, so the expected
// `0123456789abcdef` would change if the two digits of a byte were swapped.
const Bytes kEveryNibble = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};

// A four-channel set-up in which only the rate and the impedance mode vary. The third channel has
// gain 0 and is off in the second flag list; the lines expect `active=1,1,0,1`, so it is that
// list, not the all-true first one, that reaches the text.
DeviceConfig zentaConfig(std::int64_t srate, ImpedanceMode impedance) {
  return DeviceConfig(DeviceModel::zenta, DeviceModel::zenta.channels(), {8, 8, 0, 12},
                      {true, true, true, true}, {true, true, false, true}, srate, impedance);
}

// The cases differ where the line does: `di=1;` appears only when digitalInput is set, impedance
// measurement turns `imp` to true and prints 250 although the configuration asks for 1000, and an
// empty packet still gives the key `pkt=` with nothing behind it. The active flags are written as
// 1 and 0, but `imp` as a word.
TEST(FormatRawPacketLineTest, ListsTheSetUpAndThePacketInHexadecimal) {
  const struct {
    const char* name;
    DeviceModel model;
    DeviceHardware hardware;
    DeviceConfig config;
    OutputMode mode;
    bool digitalInput;
    Bytes packet;
    std::string line;
  } kCases[] = {
      {"ThreeOfFourChannelsActive", DeviceModel::zenta, DeviceHardware::zentaV2,
       zentaConfig(250, ImpedanceMode::off), OutputMode::normal, false, kPacket0AFF,
       "MXCAP template=ZENTA;hw=ZENTA_V2;imp=false;srate=250;active=1,1,0,1;gain=8,8,0,12;"
       "mode=NORMAL;pkt=0aff"},
      {"DigitalInputWithItsTail", DeviceModel::zenta, DeviceHardware::zentaV2,
       zentaConfig(250, ImpedanceMode::off), OutputMode::normal, true, kPacket0AFFWithInputTail,
       "MXCAP template=ZENTA;hw=ZENTA_V2;imp=false;srate=250;active=1,1,0,1;gain=8,8,0,12;"
       "mode=NORMAL;di=1;pkt=0aff0108"},
      {"ImpedanceModeGivesItsDeviceRate", DeviceModel::zenta, DeviceHardware::zentaV3,
       zentaConfig(1000, ImpedanceMode::hz7_8), OutputMode::normal, false, kPacket0AFF,
       "MXCAP template=ZENTA;hw=ZENTA_V3;imp=true;srate=250;active=1,1,0,1;gain=8,8,0,12;"
       "mode=NORMAL;pkt=0aff"},
      {"TestSignalAtTwoKilohertz", DeviceModel::zenta, DeviceHardware::zenta,
       zentaConfig(2000, ImpedanceMode::off), OutputMode::testSignal, false, kEveryNibble,
       "MXCAP template=ZENTA;hw=ZENTA;imp=false;srate=2000;active=1,1,0,1;gain=8,8,0,12;"
       "mode=TEST_SIGNAL;pkt=0123456789abcdef"},
      {"EmptyPacket", DeviceModel::zenta, DeviceHardware::zentaV2,
       zentaConfig(500, ImpedanceMode::off), OutputMode::normal, true, Bytes{},
       "MXCAP template=ZENTA;hw=ZENTA_V2;imp=false;srate=500;active=1,1,0,1;gain=8,8,0,12;"
       "mode=NORMAL;di=1;pkt="},
      {"EightChannelDefault", DeviceModel::piko, DeviceHardware::pikoV2,
       DeviceModel::piko.defaultConfig(), OutputMode::normal, false, kPacket0AFF,
       "MXCAP template=PIKO;hw=PIKO_V2;imp=false;srate=250;active=1,1,1,1,1,1,1,1;"
       "gain=8,8,8,8,8,8,8,8;mode=NORMAL;pkt=0aff"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(formatRawPacketLine(c.model, c.hardware, c.config, c.mode, c.packet, c.digitalInput),
              c.line);
  }
}

// Captures one packet of the first case above.
void captureExamplePacket() {
  captureRawPacket(DeviceModel::zenta, DeviceHardware::zentaV2,
                   zentaConfig(250, ImpedanceMode::off), OutputMode::normal, kPacket0AFF, false);
}

// Must stay equal to the first case's line above: the capture tests compare against it, and the
// concurrent test counts a line only when it matches exactly.
constexpr std::string_view kExampleLine =
    "MXCAP template=ZENTA;hw=ZENTA_V2;imp=false;srate=250;active=1,1,0,1;gain=8,8,0,12;"
    "mode=NORMAL;pkt=0aff";

// Every test leaves the process-wide capture cleared.
class RawPacketCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(rawPacketCapture(), nullptr); }
  // Needed before the fixture goes away: recorder() and other callbacks hold `this`, and a capture
  // left installed would write into a destroyed `lines`.
  void TearDown() override { setRawPacketCapture(nullptr); }

  // A callback that records its lines into `lines`.
  RawPacketCapture recorder() {
    return std::make_shared<const RawPacketCallback>(
        [this](std::string_view line) { lines.emplace_back(line); });
  }

  // Filled on the thread that captures, without a lock, so only tests that capture from one thread
  // use it; the concurrent test counts with atomics instead.
  std::vector<std::string> lines;
};

TEST_F(RawPacketCaptureTest, TheInstalledCallbackIsReadBackAndGetsEveryLineUntilCleared) {
  const RawPacketCapture installed = recorder();
  setRawPacketCapture(installed);
  // Compares the pointers, so the very object installed must come back, not a copy of the
  // function.
  EXPECT_EQ(rawPacketCapture(), installed);
  (*rawPacketCapture())("read back and called");
  captureExamplePacket();

  setRawPacketCapture(nullptr);
  EXPECT_EQ(rawPacketCapture(), nullptr);
  captureExamplePacket();
  EXPECT_EQ(lines, (std::vector<std::string>{"read back and called", std::string(kExampleLine)}));
}

TEST_F(RawPacketCaptureTest, AnEmptyFunctionClearsTheCapture) {
  setRawPacketCapture(recorder());
  // The pointer is not null but the function in it is empty, and calling an empty std::function
  // throws std::bad_function_call. Reading back null shows that the setter treats it as a clear.
  setRawPacketCapture(std::make_shared<const RawPacketCallback>());
  EXPECT_EQ(rawPacketCapture(), nullptr);
  EXPECT_NO_THROW(captureExamplePacket());
  EXPECT_TRUE(lines.empty());
}

TEST_F(RawPacketCaptureTest, TheReplacedCallbackIsReleasedOutsideTheLock) {
  // Its destructor reads the capture: a release under the box's mutex would deadlock.
  struct ReadsCaptureWhenDestroyed {
    std::vector<std::string>* lines;
    ~ReadsCaptureWhenDestroyed() {
      // Reads null only if the box was already emptied when the old callback is released, which
      // the expected text requires.
      lines->push_back(rawPacketCapture() == nullptr ? "released, capture cleared" : "released");
    }
  };
  auto token = std::make_shared<ReadsCaptureWhenDestroyed>(&lines);
  setRawPacketCapture(std::make_shared<const RawPacketCallback>([token](std::string_view) {}));
  // From here the installed callback holds the last reference to the token, so clearing the
  // capture destroys the callback and, with it, the token.
  token.reset();
  setRawPacketCapture(nullptr);
  EXPECT_EQ(lines, std::vector<std::string>{"released, capture cleared"});
}

TEST_F(RawPacketCaptureTest, ACallbackMayReplaceTheCaptureWhileItRuns) {
  // The callback clears the capture, dropping the box's reference to itself, and keeps using its
  // own state afterwards: the caller must hold its own reference during the call.
  setRawPacketCapture(std::make_shared<const RawPacketCallback>(
      [this, state = std::make_shared<std::string>("still alive")](std::string_view line) {
        setRawPacketCapture(nullptr);
        lines.emplace_back(line);
        lines.push_back(*state);
      }));
  captureExamplePacket();
  // The first packet made the callback clear the capture, so this one finds none and adds no
  // entry.
  captureExamplePacket();
  EXPECT_EQ(lines, (std::vector<std::string>{std::string(kExampleLine), "still alive"}));
}

TEST_F(RawPacketCaptureTest, AnExceptionOfTheCallbackDoesNotReachTheStream) {
  setRawPacketCapture(std::make_shared<const RawPacketCallback>([this](std::string_view line) {
    // Recorded before the throw, so the single line proves that the callback ran and that its
    // exception was swallowed on the way out.
    lines.emplace_back(line);
    throw std::runtime_error("host recorder failed");
  }));
  EXPECT_NO_THROW(captureExamplePacket());
  EXPECT_EQ(lines, std::vector<std::string>{std::string(kExampleLine)});
}

TEST_F(RawPacketCaptureTest, StreamsCaptureConcurrentlyWhileTheHostSwapsCallbacks) {
  constexpr int kStreams = 4;
  constexpr int kPacketsPerStream = 500;
  std::atomic<int> first{0};
  std::atomic<int> second{0};
  const auto counting = [](std::atomic<int>& counter) {
    return std::make_shared<const RawPacketCallback>([&counter](std::string_view line) {
      if (line == kExampleLine) counter.fetch_add(1);
    });
  };
  setRawPacketCapture(counting(first));
  std::vector<std::thread> streams;
  for (int s = 0; s < kStreams; ++s) {
    streams.emplace_back([] {
      for (int i = 0; i < kPacketsPerStream; ++i) captureExamplePacket();
    });
  }
  // Every swap puts one counting callback in place of another, so no packet ever meets an empty
  // capture. With i = 0 `second` goes in, with i = 1 `first`, and so on up to `first` at i = 199.
  for (int i = 0; i < 200; ++i) setRawPacketCapture(counting(i % 2 == 0 ? second : first));
  // The callbacks refer to counters that are locals of this test, so the streams must have ended
  // before the counters are read and go away.
  for (std::thread& t : streams) t.join();
  // Each packet must reach exactly one callback: 4 streams times 500 packets make 2000, however
  // they split between the counters. A lost, doubled or garbled line would change the sum.
  EXPECT_EQ(first.load() + second.load(), kStreams * kPacketsPerStream);
}

}  // namespace
}  // namespace moxell
