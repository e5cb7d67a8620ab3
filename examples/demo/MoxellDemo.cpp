// moxell-demo: the kit end to end, as a host application uses it, on simulated headsets.
//
// The headsets are simulated (sim/HeadsetModel) behind a simulated Bluetooth radio
// (sim/SimulatedCentral), and the kit reaches them through its real transport
// (CoreBluetoothTransport), its client and its sessions, all on a thread pool on the real clock.
// With --bluez the transport runs on the system's BlueZ daemon instead and reaches the real
// headsets within reach; the firmware update is then left out (the demo's image is made up).
// The program scans, connects two headsets of different models, shows their device
// information and configuration, streams from both with a live line per headset, updates one
// headset's firmware with a progress bar, and writes per headset into the output folder:
//   <name>.json   the stream's metadata (streamMetadata, written as the stream starts); its
//                 channels are the CSV's sample columns, in order, with their units
//   <name>.csv    every sample row (SampleCsvWriter.h)
// where <name> is the headset's name made safe for a file name (FileNames.h).
//
// Before the first scan the output folder is made (with --bluez only checked: it is made once
// there is something to write) and tried with a file, so that a folder that cannot be written is
// refused at once, naming the path and the system's reason. The first write that fails ends the
// recording with the same; what was written stays, cut to whole lines.
//
// SIGINT and SIGTERM end the run cleanly: the streams stop, the links end, every file is finished
// and closed and the program says where they are, then exits with 130 (SIGINT) or 143 (SIGTERM).
//
// Exit status: 0 when both streams ran and every file was written, 1 when a step failed (the
// message says which), 2 for a command line it refuses, 130 / 143 after SIGINT / SIGTERM.
//
// The program owns its thread pool and destroys it before it returns: the kit leaves tasks
// suspended for a while after their work (every firmware chunk's watchdog sleeps its full 20 s),
// and destroying the pool ends them, so nothing is left running at exit.

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <expected>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "ble/CoreBluetoothTransport.h"
#include "core/client/MoxellClient.h"
#include "core/config/InMemoryConfigStore.h"
#include "core/session/DeviceSession.h"
#include "core/support/DiscoveredDevice.h"
#include "core/support/Error.h"
#include "core/support/OtaProgress.h"
#include "examples/demo/BluezDiagnosis.h"
#include "examples/demo/DemoOptions.h"
#include "examples/demo/FileNames.h"
#include "examples/demo/LiveLines.h"
#include "examples/demo/SampleCsvWriter.h"
#include "metadata/ChannelMetadata.h"
#include "metadata/OrderedMap.h"
#include "metadata/SessionStreamDescription.h"
#include "platform/async/AsyncStream.h"
#include "platform/async/AsyncThrowingStream.h"
#include "platform/async/BlockOn.h"
#include "platform/async/Cancellation.h"
#include "platform/async/CancellationError.h"
#include "platform/async/Runtime.h"
#include "platform/async/Task.h"
#include "platform/async/TaskHandle.h"
#include "platform/async/ThreadPoolRuntime.h"
#include "platform/bluetooth/CentralManager.h"
#include "platform/bluetooth/bluez/BluezCentral.h"
#include "protocol/DeviceHardware.h"
#include "protocol/GattUuids.h"
#include "protocol/ImpedanceMode.h"
#include "protocol/OutputMode.h"
#include "sim/HeadsetModel.h"
#include "sim/HeadsetSettings.h"
#include "sim/SimulatedCentral.h"
#include "sim/StreamFault.h"

namespace {

using namespace moxell;
using demo::DemoOptions;

constexpr std::uint64_t kMsNs = 1'000'000;
constexpr std::uint64_t kSecondNs = 1'000'000'000;
// How long the scan may take to find every hosted headset (they advertise every 100 ms).
constexpr std::uint64_t kScanLimitNs = 3 * kSecondNs;
// How long a session may take to be ready again after its stream ended (stop commands).
constexpr std::uint64_t kReadyLimitNs = 5 * kSecondNs;
// The image sent in the firmware update: a few dozen chunks, about a second on the radio.
constexpr std::size_t kFirmwareImageBytes = 8 * 1024;
constexpr std::string_view kDemoVersion = "1.0";
// How often the waits of the run look whether a signal asked it to end.
constexpr std::uint64_t kSignalPollNs = 50 * kMsNs;

// The signal that asked the run to end (SIGINT, SIGTERM), 0 while none did. Set by the handler.
std::atomic<int> gStopSignal{0};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void onStopSignal(int signal) { gStopSignal.store(signal, std::memory_order_relaxed); }

bool stopAsked() { return gStopSignal.load(std::memory_order_relaxed) != 0; }

// Sleeps `ns`, or less when a signal asks the run to end.
async::Task<void> sleepUnlessStopped(std::uint64_t ns) {
  const std::uint64_t end = async::nowNs() + ns;
  for (std::uint64_t now = async::nowNs(); now < end && !stopAsked(); now = async::nowNs()) {
    co_await async::sleepNs(std::min(kSignalPollNs, end - now));
  }
}

// The radio's headsets in host order: revisions with time synchronisation first, so that the
// two headsets connected by default (the first two models found) both show its quality.
constexpr DeviceHardware kLineUp[] = {DeviceHardware::vario, DeviceHardware::zentaV3,
                                      DeviceHardware::pikoV2, DeviceHardware::grando,
                                      DeviceHardware::terzo, DeviceHardware::zentaV2,
                                      DeviceHardware::zenta};

[[gnu::format(printf, 1, 2)]] void say(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
  std::fflush(stdout);
}

std::string orDash(const std::optional<std::string>& text) { return text.value_or("-"); }

// The simulated radio with options.headsets headsets. The seed chooses each headset's signal strength,
// its link delays and which of its stream packets get lost (about one in a hundred, so that
// the kit's gap filling shows in the figures).
std::shared_ptr<sim::SimulatedCentral> makeRadio(const DemoOptions& options) {
  auto radio = sim::SimulatedCentral::create(async::Runtime::current());
  std::mt19937_64 random(options.seed);
  for (std::int64_t i = 0; i < options.headsets; ++i) {
    const DeviceHardware hardware = kLineUp[static_cast<std::size_t>(i) % std::size(kLineUp)];
    sim::HeadsetSettings settings = sim::HeadsetSettings::defaults(hardware, static_cast<int>(i) + 1);
    settings.rssi = -40 - static_cast<std::int64_t>(random() % 46);
    auto headset = sim::HeadsetModel::create(settings);
    headset->setLinkJitter(sim::HeadsetModel::LinkJitterSettings{2000, 4000, random()});
    headset->setRandomStreamFaults(sim::RandomStreamFaults{.seed = random(), .loss = 0.01});
    radio->host(std::move(headset));
  }
  return radio;
}

// ---- Scan.

// Distinct headsets seen by the scan, in the order first seen, each with its latest RSSI.
class ScanResults {
 public:
  // Records an advertisement; gives the number of distinct headsets seen.
  std::size_t add(const DiscoveredDevice& device) {
    std::lock_guard lock(mutex_);
    for (DiscoveredDevice& seen : devices_) {
      if (seen.id() == device.id()) {
        seen = device;
        return devices_.size();
      }
    }
    devices_.push_back(device);
    return devices_.size();
  }
  std::vector<DiscoveredDevice> devices() const {
    std::lock_guard lock(mutex_);
    return devices_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<DiscoveredDevice> devices_;
};

async::Task<void> collectScan(async::AsyncStream<DiscoveredDevice> scan,
                              std::shared_ptr<ScanResults> results, std::size_t wanted) {
  while (std::optional<DiscoveredDevice> device = co_await scan.next()) {
    if (results->add(*device) >= wanted) co_return;
  }
}

// Waits for `task` to end, at most `limitNs` (polled: a task's end cannot be awaited with a
// time limit).
template <class T>
async::Task<void> waitAtMost(async::TaskHandle<T> task, std::uint64_t limitNs) {
  const std::uint64_t deadline = async::nowNs() + limitNs;
  while (!task.isDone() && async::nowNs() < deadline && !stopAsked()) co_await async::sleepNs(20 * kMsNs);
}

// Awaits the end of a task the demo cancelled: a task cancelled before it began ends with
// CancellationError, which is its normal end here. Other errors pass.
async::Task<void> settle(async::TaskHandle<void> task) {
  try {
    co_await task.value();
  } catch (const async::CancellationError&) {
  }
}

// ---- Device information and configuration.

std::vector<std::string> activeLabels(const DeviceConfig& config) {
  std::vector<std::string> labels;
  for (std::int64_t index : config.activeChannelIndices()) {
    labels.push_back(config.channels()[static_cast<std::size_t>(index)]);
  }
  return labels;
}

void showSession(const DeviceSession& session) {
  const std::optional<DeviceInfo> info = session.info()->value();
  const DeviceConfig config = session.currentConfig();
  say("\n%s (%s, revision %s)\n", session.name().c_str(), std::string(session.model().rawValue()).c_str(),
      std::string(session.hardware().rawValue()).c_str());
  if (info) {
    say("  manufacturer %s, model number %s, hardware %s, firmware %s, serial %s\n",
        orDash(info->manufacturer()).c_str(), orDash(info->modelNumber()).c_str(),
        orDash(info->hardwareVersion()).c_str(), orDash(info->firmwareVersion()).c_str(),
        orDash(info->serialNumber()).c_str());
  }
  say("  battery %.0f %%, MTU %lld, time sync %s, firmware update %s\n", session.battery()->value(),
      static_cast<long long>(session.grantedMtu()),
      session.connection()->has(GattUuids::timeSyncCharacteristic) ? "yes" : "no",
      session.supportsFirmwareUpdate() ? "yes" : "no");
  say("  configuration: %lld Hz (headset samples at %lld Hz), impedance %s, %lld of %lld channels active\n",
      static_cast<long long>(config.srate()), static_cast<long long>(config.deviceSrate()),
      std::string(config.impedanceMode().rawValue()).c_str(),
      static_cast<long long>(config.activeCount()), static_cast<long long>(config.channelCount()));
  std::string channels = "   ";
  for (std::size_t i = 0; i < config.channels().size(); ++i) {
    if (!config.active()[i]) continue;
    channels += " " + config.channels()[i] + " x" + std::to_string(config.gain()[i]) +
                (config.bias()[i] ? " bias" : "");
    if (i + 1 < config.channels().size()) channels += ",";
  }
  say("%s\n", channels.c_str());
}

// ---- Streaming.

// One headset's stream as the demo records it: its files, its counters, how it ended.
struct Recording {
  Recording(std::shared_ptr<DeviceSession> s, std::filesystem::path csv, std::filesystem::path json,
            std::vector<std::string> activeLabels)
      : session(std::move(s)), csvPath(std::move(csv)), jsonPath(std::move(json)), labels(std::move(activeLabels)),
        writer(csvPath, labels, [weak = std::weak_ptr<DeviceSession>(session)](std::int64_t index) {
          const std::shared_ptr<DeviceSession> held = weak.lock();
          return held ? held->sampleHostTimeNs(index) : std::nullopt;
        }) {}

  void fail(std::string message) {
    std::lock_guard lock(mutex);
    if (!failure) failure = std::move(message);
  }
  std::optional<std::string> failed() const {
    std::lock_guard lock(mutex);
    return failure;
  }

  const std::shared_ptr<DeviceSession> session;
  const std::filesystem::path csvPath;
  const std::filesystem::path jsonPath;
  const std::vector<std::string> labels;  // the CSV's sample columns
  demo::SampleCsvWriter writer;
  mutable std::mutex mutex;            // guards failure
  std::optional<std::string> failure;  // how the recording ended early, if it did
};

async::Task<void> record(async::AsyncThrowingStream<EegChunk> chunks, std::shared_ptr<Recording> recording) {
  std::optional<std::string> failure;
  try {
    while (std::optional<EegChunk> chunk = co_await chunks.next()) {
      if (!recording->writer.write(*chunk)) {
        // The first failed write ends this recording; dropping the stream stops the headset's.
        failure = recording->writer.error().value_or("cannot write " + recording->csvPath.string());
        break;
      }
    }
  } catch (const std::exception& e) {
    failure = std::string("the stream failed: ") + e.what();
  }
  // A stream that ends by itself before the demo stops listening has lost its headset.
  if (!failure && !async::isCancelled()) failure = "the stream ended early";
  if (failure) recording->fail(*failure);
}

// Writes the stream's metadata: its channels are exactly the CSV's sample columns, in order, with
// their units. The failure's text (path and the system's reason), or absent.
std::optional<std::string> writeMetadata(const Recording& recording) {
  const DeviceSession& session = *recording.session;
  const bool impedance = session.currentConfig().impedanceMode() != ImpedanceMode::off;
  std::vector<ChannelMetadata> channels;
  for (const std::string& label : recording.labels) channels.push_back(ChannelMetadata::electrode(label, impedance));
  const StreamMetadata metadata = streamMetadata(session, channels, OutputMode::normal,
                                                 OrderedMap<std::string>{{"moxell_demo", std::string(kDemoVersion)}});
  const std::string text = metadata.toJson() + '\n';
  const int fd = ::open(recording.jsonPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return "cannot create " + recording.jsonPath.string() + ": " + std::strerror(errno);
  if (const int error = demo::writeAll(fd, text).error; error != 0) {
    ::close(fd);
    return "cannot write " + recording.jsonPath.string() + ": " + std::strerror(error);
  }
  if (::close(fd) != 0) return "cannot write " + recording.jsonPath.string() + ": " + std::strerror(errno);
  return std::nullopt;
}

std::string liveLine(const Recording& recording, demo::CounterRate& rate) {
  const DeviceSession& session = *recording.session;
  const std::int64_t rows = recording.writer.rows();
  const std::optional<demo::SampleCsvWriter::Latest> latest = recording.writer.latest();
  const double hz = latest ? rate.add(latest->hostNs, latest->positions) : 0.0;
  const std::string contact = latest ? demo::contactText(recording.labels, latest->contact) : "contact -";
  const TimeSyncInfo sync = session.timeSyncInfo();
  char sync_text[96];
  if (!session.connection()->has(GattUuids::timeSyncCharacteristic)) {
    std::snprintf(sync_text, sizeof sync_text, "sync: none on this headset");
  } else if (!sync.valid()) {
    std::snprintf(sync_text, sizeof sync_text, "sync: waiting (%lld pings)",
                  static_cast<long long>(sync.pings()));
  } else {
    std::snprintf(sync_text, sizeof sync_text, "sync: %lld pings, rtt %.1f ms, envelope %.2f ms",
                  static_cast<long long>(sync.pings()), sync.minRttMs(), sync.uplinkEnvelopeMs());
  }
  char line[384];
  std::snprintf(line, sizeof line,
                "%-13s %6lld samples %5.1f Hz  lost %lld  filled %lld  battery %.0f %%  %s  %s",
                session.name().c_str(), static_cast<long long>(rows), hz,
                static_cast<long long>(recording.writer.lost()),
                static_cast<long long>(recording.writer.filled()), session.battery()->value(), contact.c_str(),
                sync_text);
  return line;
}

// ---- Firmware update.

async::Task<bool> waitUntilReady(std::shared_ptr<DeviceSession> session) {
  const std::uint64_t deadline = async::nowNs() + kReadyLimitNs;
  while (session->state()->value().kind() != DeviceState::Kind::ready) {
    if (async::nowNs() >= deadline || stopAsked()) co_return false;
    co_await async::sleepNs(20 * kMsNs);
  }
  co_return true;
}

// Sends a seeded image and shows its progress; the failure's text, or absent on success.
async::Task<std::optional<std::string>> updateFirmware(std::shared_ptr<DeviceSession> session,
                                                       std::uint64_t seed, bool terminal) {
  Bytes image(kFirmwareImageBytes);
  std::mt19937 random(static_cast<std::uint32_t>(seed));
  for (std::uint8_t& byte : image) byte = static_cast<std::uint8_t>(random());

  say("\nUpdating the firmware of %s (%zu bytes)\n", session->name().c_str(), image.size());
  demo::ProgressBar bar(stdout, terminal);
  async::AsyncThrowingStream<OtaProgress> progress = session->updateFirmware(std::move(image));
  std::optional<std::string> failure;
  try {
    while (std::optional<OtaProgress> event = co_await progress.next()) {
      if (stopAsked()) {
        bar.end();
        say("  interrupted: the update stops with the stream of its progress\n");
        break;
      }
      switch (event->kind()) {
        case OtaProgress::Kind::requesting: say("  requesting the update\n"); break;
        case OtaProgress::Kind::transferring: bar.update(event->sentBytes(), event->totalBytes()); break;
        case OtaProgress::Kind::finalizing: bar.end(); say("  confirming the image\n"); break;
        case OtaProgress::Kind::done: say("  done\n"); break;
      }
    }
  } catch (const std::exception& e) {
    failure = std::string("the firmware update failed: ") + e.what();
  }
  bar.end();
  co_return failure;
}

// ---- The whole run, step by step.

// The terminal's width in columns; 0 when standard output is no terminal or does not say.
std::size_t terminalColumns() {
  winsize size{};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

// Scans until `wanted` headsets have been seen or the scan's time is up, and lists them.
async::Task<std::vector<DiscoveredDevice>> scanHeadsets(std::shared_ptr<MoxellClient> client, std::size_t wanted) {
  auto results = std::make_shared<ScanResults>();
  async::TaskHandle<void> scan = async::spawn(collectScan(client->scan(), results, wanted));
  co_await waitAtMost(scan, kScanLimitNs);
  scan.cancel();
  co_await settle(scan);
  std::vector<DiscoveredDevice> found = results->devices();
  for (const DiscoveredDevice& device : found) {
    say("  %-14s %-6s %4lld dBm  %s\n", device.name().c_str(), std::string(device.model().rawValue()).c_str(),
        static_cast<long long>(device.rssi()), device.id().value().c_str());
  }
  co_return found;
}

// The first headset found and the first one after it of another model; fewer when there is none.
std::vector<DiscoveredDevice> twoModels(const std::vector<DiscoveredDevice>& found) {
  std::vector<DiscoveredDevice> chosen;
  for (const DiscoveredDevice& device : found) {
    if (chosen.empty() || (chosen.size() == 1 && device.model() != chosen.front().model())) {
      chosen.push_back(device);
    }
  }
  return chosen;
}

// Connects every device at once; the sessions in the devices' order, or the first failure.
async::Task<std::expected<std::vector<std::shared_ptr<DeviceSession>>, std::string>> connectAll(
    std::shared_ptr<MoxellClient> client, std::vector<DiscoveredDevice> devices) {
  std::vector<async::TaskHandle<Result<std::shared_ptr<DeviceSession>>>> connects;
  for (const DiscoveredDevice& device : devices) connects.push_back(async::spawn(client->connect(device)));
  std::vector<std::shared_ptr<DeviceSession>> sessions;
  std::optional<std::string> failure;
  for (std::size_t i = 0; i < connects.size(); ++i) {
    Result<std::shared_ptr<DeviceSession>> session = co_await connects[i].value();
    if (session) {
      sessions.push_back(*session);
    } else if (!failure) {
      failure = devices[i].name() + ": " + session.error().what();
    }
  }
  if (failure) co_return std::unexpected(*failure);
  co_return sessions;
}

// Streams every recording's session for `seconds`, showing the live lines meanwhile, until the
// time is up, a recording fails or a signal asks the run to end; then stops the streams and
// finishes the CSV files. The first failure, or absent.
async::Task<std::optional<std::string>> streamFor(std::vector<std::shared_ptr<Recording>> recordings,
                                                  std::int64_t seconds, bool terminal) {
  std::vector<async::TaskHandle<void>> recorders;
  for (const auto& recording : recordings) {
    recorders.push_back(async::spawn(record(recording->session->stream(OutputMode::normal, false), recording)));
  }
  demo::LiveLines live(stdout, terminal, terminal ? terminalColumns() : 0);
  // A terminal redraws four times a second; a log gets one block a second.
  const std::uint64_t period = terminal ? 250 * kMsNs : kSecondNs;
  std::vector<demo::CounterRate> rates(recordings.size());
  const auto anyFailed = [&] {
    return std::any_of(recordings.begin(), recordings.end(), [](const auto& r) { return r->failed().has_value(); });
  };
  const std::uint64_t start = async::nowNs();
  const std::uint64_t end = start + static_cast<std::uint64_t>(seconds) * kSecondNs;
  for (std::uint64_t now = start; now < end && !stopAsked() && !anyFailed(); now = async::nowNs()) {
    co_await sleepUnlessStopped(std::min(period, end - now));
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < recordings.size(); ++i) lines.push_back(liveLine(*recordings[i], rates[i]));
    live.show(lines);
  }
  live.end();
  for (const auto& recorder : recorders) recorder.cancel();
  for (const auto& recorder : recorders) co_await settle(recorder);

  std::optional<std::string> failure;
  for (const auto& recording : recordings) {
    const bool written = recording->writer.finish();
    if (failure) continue;
    if (std::optional<std::string> recordingFailure = recording->failed()) {
      failure = recording->session->name() + ": " + *recordingFailure;
    } else if (!written) {
      failure = recording->writer.error().value_or("cannot write " + recording->csvPath.string());
    }
  }
  co_return failure;
}

// The nearest folder at or above `path` that exists; empty when none does.
std::filesystem::path nearestExisting(std::filesystem::path path) {
  std::error_code error;
  while (!path.empty() && !std::filesystem::exists(path, error)) {
    if (path == path.parent_path()) return {};
    path = path.parent_path();
  }
  return path;
}

// Whether files can be written into `folder`: made first when `create`, else only its nearest
// existing ancestor is asked. "cannot create <path>: <reason>" or "cannot write into <path>:
// <reason>", or absent. Leaves nothing behind but the folder it was asked to create.
std::optional<std::string> checkOutputFolder(const std::filesystem::path& folder, bool create) {
  std::error_code error;
  if (create) {
    std::filesystem::create_directories(folder, error);
    if (error) return "cannot create " + folder.string() + ": " + error.message();
  }
  if (!std::filesystem::exists(folder, error)) {
    // To be made later: the ancestor that exists must be a folder this user may add to.
    const std::filesystem::path ancestor = nearestExisting(folder);
    struct stat info {};
    if (ancestor.empty() || ::stat(ancestor.c_str(), &info) != 0) {
      return "cannot create " + folder.string() + ": " + std::strerror(errno);
    }
    if (!S_ISDIR(info.st_mode)) return "cannot create " + folder.string() + ": " + std::strerror(ENOTDIR);
    if (::access(ancestor.c_str(), W_OK | X_OK) != 0) {
      return "cannot create " + folder.string() + ": " + std::strerror(errno);
    }
    return std::nullopt;
  }
  // A file made and removed again: the folder's permissions, a read-only file system, a full
  // disk without a free inode all show here, before any headset is touched.
  std::string probe = (folder / ".moxell-demo-XXXXXX").string();
  const int fd = ::mkstemp(probe.data());
  if (fd < 0) return "cannot write into " + folder.string() + ": " + std::strerror(errno);
  ::close(fd);
  ::unlink(probe.c_str());
  return std::nullopt;
}

// The central the transport runs on, kept so that an empty scan can say what the central
// reported. Written once by the factory, on the transport's creation.
struct CentralWatch {
  std::mutex mutex;
  std::shared_ptr<bluetooth::CentralManager> central;
};

int stoppedStatus() { return 128 + gStopSignal.load(std::memory_order_relaxed); }

async::Task<int> run(DemoOptions options, bool terminal) {
  const std::filesystem::path outDir = std::filesystem::absolute(options.outDir);
  if (std::optional<std::string> refused = checkOutputFolder(outDir, !options.bluez)) {
    std::fprintf(stderr, "moxell-demo: %s\n", refused->c_str());
    co_return 1;
  }

  // Real headsets are reached through BlueZ; the simulated radio is made only when it is used.
  std::shared_ptr<sim::SimulatedCentral> radio;
  std::shared_ptr<CoreBluetoothTransport> transport;
  auto watch = std::make_shared<CentralWatch>();
  if (options.bluez) {
    bluetooth::CentralManagerFactory bluez = bluetooth::bluez::BluezCentral::factory();
    transport = CoreBluetoothTransport::create(
        [bluez, watch](std::weak_ptr<bluetooth::CentralManagerDelegate> delegate, async::SerialQueue queue) {
          std::shared_ptr<bluetooth::CentralManager> central = bluez(std::move(delegate), std::move(queue));
          std::lock_guard lock(watch->mutex);
          watch->central = central;
          return central;
        });
  } else {
    radio = makeRadio(options);
    transport = CoreBluetoothTransport::create(radio->managerFactory());
  }
  std::shared_ptr<MoxellClient> client = MoxellClient::create(transport, std::make_shared<InMemoryConfigStore>());

  std::vector<DiscoveredDevice> chosen;
  if (options.bluez) {
    say("Scanning for headsets through BlueZ\n");
    // Real headsets: the scan runs its full window (no count to wait for), and one headset will do.
    chosen = twoModels(co_await scanHeadsets(client, SIZE_MAX));
    if (stopAsked()) co_return stoppedStatus();
    if (chosen.empty()) {
      std::shared_ptr<bluetooth::CentralManager> central;
      {
        std::lock_guard lock(watch->mutex);
        central = watch->central;
      }
      const std::string why =
          central ? demo::bluezDiagnosis(central->state(), central->authorization(),
                                         static_cast<std::int64_t>(kScanLimitNs / kSecondNs))
                  : "the BlueZ central was not made";
      std::fprintf(stderr, "moxell-demo: the scan found no headset: %s\n", why.c_str());
      co_return 1;
    }
  } else {
    say("Scanning for headsets (%lld simulated, seed %" PRIu64 ")\n", static_cast<long long>(options.headsets),
        options.seed);
    chosen = twoModels(co_await scanHeadsets(client, static_cast<std::size_t>(options.headsets)));
    if (stopAsked()) co_return stoppedStatus();
    if (chosen.size() < 2) {
      std::fprintf(stderr, "moxell-demo: the scan found no two headsets of different models\n");
      co_return 1;
    }
  }

  if (chosen.size() == 1) {
    say("\nConnecting %s\n", chosen[0].name().c_str());
  } else {
    say("\nConnecting %s and %s\n", chosen[0].name().c_str(), chosen[1].name().c_str());
  }
  const std::expected<std::vector<std::shared_ptr<DeviceSession>>, std::string> sessions =
      co_await connectAll(client, chosen);
  if (!sessions) {
    co_await client->disconnectAll();
    if (stopAsked()) co_return stoppedStatus();
    std::fprintf(stderr, "moxell-demo: connecting failed: %s\n", sessions.error().c_str());
    co_return 1;
  }
  if (stopAsked()) {
    co_await client->disconnectAll();
    co_return stoppedStatus();
  }
  for (const auto& session : *sessions) showSession(*session);

  // Now there is something to write: the folder is made (with --bluez for the first time).
  std::error_code madeError;
  std::filesystem::create_directories(outDir, madeError);
  std::optional<std::string> failure;
  if (madeError) failure = "cannot create " + outDir.string() + ": " + madeError.message();
  demo::FileNames names;
  std::vector<std::shared_ptr<Recording>> recordings;
  for (const auto& session : *sessions) {
    if (failure) break;
    const std::string base = names.claim(session->name());
    auto recording = std::make_shared<Recording>(session, outDir / (base + ".csv"), outDir / (base + ".json"),
                                                 activeLabels(session->currentConfig()));
    failure = recording->writer.error();
    if (!failure) failure = writeMetadata(*recording);
    recordings.push_back(std::move(recording));
  }
  if (failure) {
    for (const auto& recording : recordings) recording->writer.finish();
    co_await client->disconnectAll();
    std::fprintf(stderr, "moxell-demo: %s\n", failure->c_str());
    co_return 1;
  }

  say("\nStreaming for %lld s\n", static_cast<long long>(options.seconds));
  failure = co_await streamFor(recordings, options.seconds, terminal);

  const auto target = std::find_if(sessions->begin(), sessions->end(),
                                   [](const auto& session) { return session->supportsFirmwareUpdate(); });
  // The demo's image is made up: it is sent only to simulated headsets, never to a real one.
  if (options.bluez && target != sessions->end()) {
    say("\nFirmware update left out: the demo sends its made-up image only to simulated headsets\n");
  } else if (!failure && !stopAsked() && target != sessions->end()) {
    if (co_await waitUntilReady(*target)) {
      failure = co_await updateFirmware(*target, options.seed, terminal);
    } else if (!stopAsked()) {
      failure = (*target)->name() + " did not become ready for the firmware update";
    }
  }

  co_await client->disconnectAll();
  if (failure) std::fprintf(stderr, "moxell-demo: %s\n", failure->c_str());
  if (stopAsked()) say("\nStopped by %s\n", ::strsignal(gStopSignal.load(std::memory_order_relaxed)));
  say("\n%s into %s:\n", failure ? "Kept what was written" : "Wrote", outDir.c_str());
  for (const auto& recording : recordings) {
    say("  %s  (%lld rows)\n  %s\n", recording->csvPath.filename().c_str(),
        static_cast<long long>(recording->writer.rows()), recording->jsonPath.filename().c_str());
  }
  if (failure) co_return 1;
  co_return stopAsked() ? stoppedStatus() : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  const std::expected<DemoOptions, std::string> options = DemoOptions::parse(args);
  if (!options) {
    std::fprintf(stderr, "moxell-demo: %s\n", options.error().c_str());
    return 2;
  }
  if (options->help) {
    std::fputs(DemoOptions::usage().c_str(), stdout);
    return 0;
  }
  // A signal only asks the run to end; the run finishes its files and leaves with 128 + signal.
  struct sigaction stop {};
  stop.sa_handler = onStopSignal;
  sigemptyset(&stop.sa_mask);
  sigaction(SIGINT, &stop, nullptr);
  sigaction(SIGTERM, &stop, nullptr);
  // Past a file size limit a write fails with EFBIG, which the writer reports, instead of the
  // signal ending the program with a file cut anywhere.
  signal(SIGXFSZ, SIG_IGN);
  try {
    async::ThreadPoolRuntime pool(4);
    return async::blockOn(pool, run(*options, isatty(STDOUT_FILENO) == 1));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "moxell-demo: %s\n", e.what());
    return 1;
  }
}
