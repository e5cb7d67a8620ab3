#pragma once

// FaultSimulation: one whole-stack run under a drawn FaultSchedule. One to three simulated
// headsets on the simulated central, the kit's transport and client on top, and a host that
// brings each headset up, configures it, streams, reads its battery gauge and updates its
// firmware (bringing a headset up again before a step when its session lost the link), while the
// schedule loses links, answers late, wrongly or never, garbles, repeats, reorders and loses
// packets, powers the adapter off and restarts headsets. Everything runs on the run's own
// SimulatedRuntime, seeded with the schedule's seed, so a schedule is one exact run.
//
// execute() checks, and reports one line per broken invariant:
// - every operation and every stream the host started ends, once (a stream gives nothing after
//   its end), within 600 s of simulated time;
// - every index of a stream's counter span reached the host as a real sample decoding to exactly
//   what the headset sent, or as a dummy counted in missedSamples, and none twice (the numbering
//   goes back onto indexes already handed out only where the headset's counter restarted); a
//   break in the span is counted as a counter jump; no more real samples arrive than the
//   headset sent;
// - a firmware update's events come in order, and one that reports done delivered the image byte
//   for byte;
// - once the host is idle every session is ready with its link up and its watchers, or
//   disconnected without watchers, none still streaming or updating and none with a sample
//   mapping; after disconnectAll every session is disconnected and no link or connect is left;
// - after the client, the transport and the sessions are released, none of them is alive and no
//   task or timer is left on the runtime.
//
// Single-threaded: construct, execute() and destroy on one thread, once per object. The
// constructor makes the runtime current on that thread until destruction.

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "ble/CoreBluetoothTransport.h"
#include "core/client/MoxellClient.h"
#include "core/config/InMemoryConfigStore.h"
#include "core/session/DeviceSession.h"
#include "core/session/DeviceSessionInternals.h"
#include "core/session/EegChunk.h"
#include "core/support/DiscoveredDevice.h"
#include "core/support/Error.h"
#include "platform/async/Cancellation.h"
#include "platform/async/SimulatedRuntime.h"
#include "platform/async/TaskHandle.h"
#include "platform/bluetooth/ManagerState.h"
#include "sim/HeadsetClock.h"
#include "sim/HeadsetModel.h"
#include "sim/SimulatedCentral.h"
#include "tests/faultsim/FaultSchedule.h"

namespace moxell::faultsim {

// Simulated time the host gets for all its work; every time-out of the kit is far shorter.
constexpr std::uint64_t kHorizonNs = 600 * kSecondNs;
// How far the time synchronisation may place a sample from the instant the headset took it: one
// round trip of a time-sync read on the simulated central (its request time, with one request
// queued before it), the bracket within which the headset read its clock.
inline const auto kMappingToleranceNs = static_cast<std::int64_t>(2 * sim::SimulatedCentral::Options{}.requestNs);
// Simulated time after which every late answer, watchdog and pause has run out.
constexpr std::uint64_t kSettleNs = 120 * kSecondNs;

class FaultSimulation {
 private:
  // One operation or stream the host started, and how it ended.
  struct Ending {
    std::string what;
    int ends = 0;
    std::optional<std::string> error;  // description of the error it ended with
    bool foreign = false;              // it ended with something that is no moxell::Error
    std::uint64_t endedAtNs = 0;       // the runtime's clock at its end
  };

  // What the host saw of one headset.
  struct HeadsetRun {
    HeadsetRun(std::shared_ptr<sim::HeadsetModel> headset, bluetooth::PeripheralId id)
        : headset(std::move(headset)), id(id) {}

    std::shared_ptr<sim::HeadsetModel> headset;
    bluetooth::PeripheralId id;
    std::vector<std::shared_ptr<DeviceSession>> sessions;  // every session a connect gave
    std::shared_ptr<DeviceSession> streamed;               // the session that streamed, if any
    std::vector<EegChunk> chunks;
    std::optional<Error> streamError;
    bool streamedAfterEnd = false;  // the stream gave something after its end
    std::optional<std::int64_t> mappingError;  // mappingErrorNs() halfway through the stream
    Bytes image;
    std::vector<OtaProgress> progress;
    std::optional<Error> updateError;
    bool updatedAfterEnd = false;
    bool driverEnded = false;
  };

 public:
  explicit FaultSimulation(const FaultSchedule& schedule) : schedule_(schedule), runtime_(schedule.seed) {
    radio_ = sim::SimulatedCentral::create(runtime_);
    for (std::size_t h = 0; h < schedule.headsets.size(); ++h) {
      const HeadsetPlan& plan = schedule.headsets[h];
      std::shared_ptr<sim::HeadsetModel> headset = sim::HeadsetModel::create(plan.hardware, static_cast<int>(h) + 1);
      HeadsetRun r(headset, radio_->host(headset));
      for (const auto& f : plan.linkFaults) radio_->addFault(r.id, f.fault);
      for (const auto& f : plan.streamFaults) r.headset->addStreamFault(f.fault);
      if (plan.firmware) r.headset->setFirmwareUpdateBehaviour(plan.firmware->fault);
      runs_.push_back(std::move(r));
    }
    transport_ = CoreBluetoothTransport::create(radio_->managerFactory());
    client_ = MoxellClient::create(transport_, std::make_shared<InMemoryConfigStore>());
  }

  // Runs the schedule to its end and gives every broken invariant, one line each.
  std::vector<std::string> execute() {
    std::vector<async::TaskHandle<void>> tasks;
    tasks.push_back(async::spawn(runtime_, applyEvents()));
    for (std::size_t h = 0; h < runs_.size(); ++h) tasks.push_back(async::spawn(runtime_, drive(h)));
    runtime_.advanceBy(kHorizonNs);
    checkEverythingEnded();
    if (!eventsEnded_) broken("the timed events did not end");

    runtime_.advanceBy(kSettleNs);
    for (std::size_t h = 0; h < runs_.size(); ++h) {
      checkStream(h);
      checkUpdate(h);
      checkSessionsSettled(h);
    }

    bool disconnected = false;
    async::TaskHandle<void> all = async::spawn(runtime_, disconnectAll(disconnected));
    runtime_.advanceBy(kSettleNs);
    if (!disconnected) broken("disconnectAll did not end");
    checkAllDisconnected();

    checkNothingLeft(std::move(tasks), std::move(all));
    return findings_;
  }

  // Every operation the host started, in start order, with how and when it ended, and the
  // chunks of each stream: two runs of one schedule give the same trace.
  std::vector<std::string> trace() const {
    std::vector<std::string> lines;
    for (const std::shared_ptr<Ending>& e : endings_) {
      lines.push_back(e->what + " ended " + std::to_string(e->ends) + " times, at " +
                      std::to_string(e->endedAtNs) + " ns, " + e->error.value_or("without error"));
    }
    for (const HeadsetRun& r : runs_) {
      std::string chunks = "chunks:";
      for (const EegChunk& c : r.chunks) {
        chunks += " " + std::to_string(c.firstSampleIndex()) + "+" + std::to_string(c.sampleCount());
      }
      lines.push_back(std::move(chunks));
    }
    return lines;
  }

  // How the host's work went (what the faults left of it), added to `outcomes`.
  void countOutcomes(std::map<std::string, std::int64_t>& outcomes) const {
    for (const std::shared_ptr<Ending>& e : endings_) {
      const std::string operation = e->what.substr(e->what.find(": ") + 2);
      ++outcomes[operation + (e->error ? " failed" : " succeeded")];
    }
    for (const HeadsetRun& r : runs_) {
      if (!r.chunks.empty()) ++outcomes["streams with samples"];
      if (r.mappingError) ++outcomes["streams mapped to host time"];
      for (const EegChunk& c : r.chunks) {
        for (bool d : c.isDummy()) outcomes[d ? "dummy samples" : "real samples"] += 1;
      }
    }
  }

 private:
  void broken(std::string what) { findings_.push_back(std::move(what)); }

  std::shared_ptr<Ending> begin(std::size_t h, std::string what) {
    auto e = std::make_shared<Ending>();
    e->what = "headset " + std::to_string(h) + ": " + std::move(what);
    endings_.push_back(e);
    return e;
  }
  static void endWith(Ending& e, const std::optional<Error>& error) {
    ++e.ends;
    e.endedAtNs = async::nowNs();
    if (error) e.error = error->description();
  }

  // ---- The host.

  async::Task<void> drive(std::size_t h) {
    HeadsetRun& r = runs_[h];
    const HeadsetPlan& plan = schedule_.headsets[h];
    std::shared_ptr<DeviceSession> session = co_await connect(h, 3);
    // Before each step a host whose session lost its link brings the headset up again, once.
    if (session && plan.configures) {
      session = co_await upAgain(h, session);
      if (session) co_await configure(h, session);
    }
    if (session && plan.streams) {
      session = co_await upAgain(h, session);
      if (session) co_await stream(h, session);
    }
    if (session && plan.readsBattery) {
      session = co_await upAgain(h, session);
      if (session) co_await readBattery(h, session);
    }
    if (session && plan.updatesFirmware) {
      session = co_await upAgain(h, session);
      if (session) co_await updateFirmware(h, session);
      // A headset that restarted after its update comes back.
      if (session) session = co_await upAgain(h, session);
      if (session) co_await readBattery(h, session);
    }
    r.driverEnded = true;
  }

  // `session` while it is not disconnected; else a new one from one connect, or null.
  async::Task<std::shared_ptr<DeviceSession>> upAgain(std::size_t h, std::shared_ptr<DeviceSession> session) {
    if (session->state()->value() != DeviceState::disconnected()) co_return session;
    co_return co_await connect(h, 1);
  }

  // Up to `attempts` connects, 200 ms apart; the first session brought up, else null.
  async::Task<std::shared_ptr<DeviceSession>> connect(std::size_t h, int attempts) {
    HeadsetRun& r = runs_[h];
    const DiscoveredDevice device(DeviceId(r.id.toString()), r.headset->advertisedName(), r.headset->model(), -60);
    for (int attempt = 0; attempt < attempts; ++attempt) {
      std::shared_ptr<Ending> e = begin(h, "connect");
      Result<std::shared_ptr<DeviceSession>> got = co_await client_->connect(device);
      endWith(*e, got ? std::nullopt : std::optional<Error>(got.error()));
      if (got) {
        r.sessions.push_back(*got);
        co_return *got;
      }
      co_await async::sleepNs(200 * kMillisecondNs);
    }
    co_return nullptr;
  }

  async::Task<void> configure(std::size_t h, std::shared_ptr<DeviceSession> session) {
    const DeviceConfig now = session->currentConfig();
    DeviceConfig wanted(now.model(), now.channels(), now.gain(), now.bias(), now.active(),
                        schedule_.headsets[h].srate, now.impedanceMode());
    std::shared_ptr<Ending> e = begin(h, "configure");
    Result<void> done = co_await session->configure(std::move(wanted));
    endWith(*e, done ? std::nullopt : std::optional<Error>(done.error()));
  }

  async::Task<void> readBattery(std::size_t h, std::shared_ptr<DeviceSession> session) {
    std::shared_ptr<Ending> e = begin(h, "battery gauge");
    std::optional<Error> failure;
    bool foreign = false;
    try {
      (void)co_await session->readBatteryGauge();
    } catch (const Error& error) {
      failure = error;
    } catch (...) {
      foreign = true;
    }
    endWith(*e, failure);
    e->foreign = foreign;
  }

  static async::Task<void> consumeStream(async::AsyncThrowingStream<EegChunk> chunks, HeadsetRun& r,
                                         std::shared_ptr<Ending> e) {
    bool foreign = false;
    try {
      while (std::optional<EegChunk> chunk = co_await chunks.next()) r.chunks.push_back(std::move(*chunk));
    } catch (const Error& error) {
      r.streamError = error;
    } catch (...) {
      foreign = true;
    }
    endWith(*e, r.streamError);
    e->foreign = foreign;
    // An ended stream stays ended. (A cancelled consumer sees the end again, which is as good.)
    try {
      if (co_await chunks.next()) r.streamedAfterEnd = true;
    } catch (...) {
      r.streamedAfterEnd = true;
    }
  }

  async::Task<void> stream(std::size_t h, std::shared_ptr<DeviceSession> session) {
    HeadsetRun& r = runs_[h];
    r.streamed = session;
    std::shared_ptr<Ending> e = begin(h, "stream");
    async::TaskHandle<void> consumer =
        async::spawn(consumeStream(session->stream(OutputMode::normal, false), r, e));
    // Halfway through, the host asks for the sample mapping as it would to stamp its own events.
    co_await async::sleepNs(schedule_.headsets[h].streamNs / 2);
    (void)session->sampleIndexAt(std::nullopt);
    (void)session->sampleNearest(std::nullopt);
    r.mappingError = mappingErrorNs(r, *session);
    co_await async::sleepNs(schedule_.headsets[h].streamNs / 2);
    consumer.cancel();
    co_await consumer.value();
    // The stream task stops the headset after its consumer has gone; the host waits for that
    // before its next step, which a streaming session would refuse.
    async::AsyncStream<DeviceState> states = session->state()->stream();
    while (std::optional<DeviceState> state = co_await states.next()) {
      if (*state != DeviceState::streaming()) break;
    }
  }

  // How far the session places the newest real sample delivered so far from the instant the
  // headset took it, in ns; absent while the mapping cannot answer or nothing real arrived.
  static std::optional<std::int64_t> mappingErrorNs(const HeadsetRun& r, const DeviceSession& session) {
    const std::optional<sim::HeadsetClock> clock = r.headset->streamClock();
    if (!clock || !session.timeSyncInfo().valid()) return std::nullopt;
    for (auto chunk = r.chunks.rbegin(); chunk != r.chunks.rend(); ++chunk) {
      for (std::int64_t i = chunk->sampleCount() - 1; i >= 0; --i) {
        if (chunk->isDummy()[static_cast<std::size_t>(i)]) continue;
        const std::int64_t index = (chunk->firstSampleIndex() + i) & 0xFFFF'FFFF;
        const std::optional<std::uint64_t> mapped = session.sampleHostTimeNs(index);
        if (!mapped) return std::nullopt;
        const auto truth = static_cast<std::int64_t>(clock->sampleHostUs(index) * 1000.0);
        return static_cast<std::int64_t>(*mapped) - truth;
      }
    }
    return std::nullopt;
  }

  async::Task<void> updateFirmware(std::size_t h, std::shared_ptr<DeviceSession> session) {
    HeadsetRun& r = runs_[h];
    r.image.resize(schedule_.headsets[h].imageBytes);
    for (std::size_t i = 0; i < r.image.size(); ++i) r.image[i] = static_cast<std::uint8_t>(i * 31 + h);
    std::shared_ptr<Ending> e = begin(h, "firmware update");
    async::AsyncThrowingStream<OtaProgress> events = session->updateFirmware(r.image);
    bool foreign = false;
    try {
      while (std::optional<OtaProgress> p = co_await events.next()) r.progress.push_back(*p);
    } catch (const Error& error) {
      r.updateError = error;
    } catch (...) {
      foreign = true;
    }
    endWith(*e, r.updateError);
    e->foreign = foreign;
    try {
      if (co_await events.next()) r.updatedAfterEnd = true;
    } catch (...) {
      r.updatedAfterEnd = true;
    }
  }

  async::Task<void> disconnectAll(bool& ended) {
    co_await client_->disconnectAll();
    ended = true;
  }

  // The timed events of every headset in time order; the adapter is on again at the end.
  async::Task<void> applyEvents() {
    std::multimap<std::uint64_t, std::function<void()>> due;
    for (std::size_t h = 0; h < runs_.size(); ++h) {
      for (const TimedEvent& event : schedule_.headsets[h].events) {
        HeadsetRun& r = runs_[h];
        switch (event.kind) {
          case TimedEvent::Kind::linkLoss:
            due.emplace(event.atNs, [this, &r] { radio_->dropLink(r.id); });
            break;
          case TimedEvent::Kind::headsetRestart:
            due.emplace(event.atNs, [this, &r] {
              radio_->dropLink(r.id, bluetooth::PlatformError::stack(bluetooth::StackErrorCode::peripheralDisconnected,
                                                                     "headset restarting"));
            });
            break;
          case TimedEvent::Kind::powerCycle:
            due.emplace(event.atNs, [this] { radio_->setState(bluetooth::ManagerState::poweredOff); });
            due.emplace(event.atNs + event.lengthNs,
                        [this] { radio_->setState(bluetooth::ManagerState::poweredOn); });
            break;
          case TimedEvent::Kind::batteryChange: {
            const std::uint8_t level = event.level;
            due.emplace(event.atNs, [&r, level] { r.headset->setBatteryLevel(level); });
            break;
          }
        }
      }
    }
    std::uint64_t now = 0;
    for (auto& [at, apply] : due) {
      co_await async::sleepNs(at - now);
      now = at;
      apply();
    }
    if (radio_->state() != bluetooth::ManagerState::poweredOn) radio_->setState(bluetooth::ManagerState::poweredOn);
    eventsEnded_ = true;
  }

  // ---- The invariants.

  void checkEverythingEnded() {
    for (const std::shared_ptr<Ending>& e : endings_) {
      if (e->ends != 1) broken(e->what + " ended " + std::to_string(e->ends) + " times");
      if (e->foreign) broken(e->what + " ended with an exception that is no moxell::Error");
    }
    for (std::size_t h = 0; h < runs_.size(); ++h) {
      if (!runs_[h].driverEnded) broken("headset " + std::to_string(h) + ": the host's work did not end");
      if (runs_[h].streamedAfterEnd) broken("headset " + std::to_string(h) + ": the stream gave more after its end");
      if (runs_[h].updatedAfterEnd) {
        broken("headset " + std::to_string(h) + ": the update gave more after its end");
      }
    }
  }

  void checkStream(std::size_t h) {
    const HeadsetRun& r = runs_[h];
    if (!r.streamed) return;
    const std::string who = "headset " + std::to_string(h) + ": stream: ";
    const std::optional<sim::StreamFormat> format = r.headset->streamFormat();
    if (!r.chunks.empty() && !format) {
      broken(who + "samples arrived although the headset never streamed");
      return;
    }
    std::int64_t rows = 0;
    std::int64_t dummies = 0;
    std::int64_t breaks = 0;
    std::int64_t wrongValues = 0;
    // Steps of the numbering back onto indexes the span had handed out already (a new span
    // starts there); only a restart of the headset's counter may cause one.
    std::int64_t returns = 0;
    std::optional<std::int64_t> spanHighest;
    std::optional<std::int64_t> next;
    for (const EegChunk& chunk : r.chunks) {
      const std::size_t channels = chunk.channels().size();
      const auto count = static_cast<std::size_t>(chunk.sampleCount());
      if (count == 0 || chunk.samples().size() != count * channels || chunk.isDummy().size() != count) {
        broken(who + "a chunk of malformed shape");
        return;
      }
      for (std::size_t i = 0; i < count; ++i) {
        const std::int64_t index = (chunk.firstSampleIndex() + static_cast<std::int64_t>(i)) & 0xFFFF'FFFF;
        if (next && index != *next) ++breaks;
        next = (index + 1) & 0xFFFF'FFFF;
        if (spanHighest && index <= *spanHighest) {
          ++returns;
          spanHighest.reset();
        }
        spanHighest = spanHighest ? std::max(*spanHighest, index) : index;
        ++rows;
        if (chunk.isDummy()[i]) {
          ++dummies;
          continue;
        }
        for (std::size_t c = 0; c < channels; ++c) {
          const float got = chunk.samples()[i * channels + c];
          const float want = format->microvolts(static_cast<std::uint32_t>(index), format->activeChannels[c]);
          if (std::bit_cast<std::uint32_t>(got) != std::bit_cast<std::uint32_t>(want)) ++wrongValues;
        }
      }
    }
    const DeviceSession& s = *r.streamed;
    if (wrongValues > 0) broken(who + std::to_string(wrongValues) + " sample values differ from what the headset sent");
    if (format && returns > r.headset->streamStats().counterRestarts) {
      broken(who + "the numbering went back onto indexes already handed out " + std::to_string(returns) +
             " times, the headset's counter restarted " +
             std::to_string(r.headset->streamStats().counterRestarts) + " times");
    }
    if (dummies != s.missedSamples()->value()) {
      broken(who + std::to_string(dummies) + " dummy rows delivered, missedSamples counts " +
             std::to_string(s.missedSamples()->value()));
    }
    if (breaks > s.sampleCounterJumps()->value()) {
      broken(who + std::to_string(breaks) + " breaks in the sample indexes, " +
             std::to_string(s.sampleCounterJumps()->value()) + " counter jumps counted");
    }
    // A counter fault renumbers the headset's samples, so the index no longer names the sample
    // the headset's clock took; only streams without one are compared with that clock.
    bool renumbered = false;
    for (const auto& f : schedule_.headsets[h].streamFaults) {
      renumbered = renumbered || f.tally == "counter jump" || f.tally == "counter restart";
    }
    if (r.mappingError && !renumbered && std::abs(*r.mappingError) > kMappingToleranceNs) {
      broken(who + "the newest sample mapped " + std::to_string(*r.mappingError / 1000) +
             " us from the instant the headset took it");
    }
    if (format) {
      const sim::StreamStats stats = r.headset->streamStats();
      const std::int64_t sent = stats.notifications * format->framesPerPacket;
      if (rows - dummies > sent) {
        broken(who + std::to_string(rows - dummies) + " real samples delivered, the headset sent " +
               std::to_string(sent));
      }
    }
  }

  void checkUpdate(std::size_t h) {
    const HeadsetRun& r = runs_[h];
    const std::string who = "headset " + std::to_string(h) + ": firmware update: ";
    if (r.progress.empty()) return;
    const auto total = static_cast<std::int64_t>(r.image.size());
    // requesting, transferring(0, N), transferring rising to N, finalizing, done: a prefix of it.
    std::size_t i = 0;
    bool inOrder = r.progress[i++] == OtaProgress::requesting();
    std::int64_t sent = -1;
    while (inOrder && i < r.progress.size() && r.progress[i].kind() == OtaProgress::Kind::transferring) {
      const OtaProgress& p = r.progress[i++];
      inOrder = p.totalBytes() == total && p.sentBytes() <= total &&
                (sent < 0 ? p.sentBytes() == 0 : p.sentBytes() > sent);
      sent = p.sentBytes();
    }
    if (inOrder && i < r.progress.size()) inOrder = sent == total && r.progress[i++] == OtaProgress::finalizing();
    const bool done = inOrder && i < r.progress.size() && r.progress[i] == OtaProgress::done();
    if (done) ++i;
    if (!inOrder || i != r.progress.size()) {
      std::ostringstream os;
      for (const OtaProgress& p : r.progress) os << " " << p.description();
      broken(who + "events out of order:" + os.str());
      return;
    }
    if (done && r.updateError) broken(who + "done, then the error " + r.updateError->description());
    const sim::FirmwareReceived received = r.headset->firmwareReceived();
    if (done && received.image != r.image) {
      std::ostringstream os;
      os << "done, but the headset holds another image: " << received.image.size() << " bytes of "
         << r.image.size() << " in chunks of";
      for (std::int64_t size : received.chunkSizes) os << " " << size;
      os << " after " << received.requests << " requests and " << received.dones << " dones";
      broken(who + os.str());
    }
  }

  // The host is idle: every session it got is at rest and agrees with its link.
  void checkSessionsSettled(std::size_t h) {
    const HeadsetRun& r = runs_[h];
    for (std::size_t k = 0; k < r.sessions.size(); ++k) {
      const DeviceSession& s = *r.sessions[k];
      const std::string who = "headset " + std::to_string(h) + ": session " + std::to_string(k) + ": ";
      const DeviceState state = s.state()->value();
      const bool linkUp = s.connection()->connected()->value();
      if (state != DeviceState::ready() && state != DeviceState::disconnected()) {
        broken(who + "left in state " + state.description() + " when the host is idle");
      }
      if (state == DeviceState::ready() && !linkUp) broken(who + "ready on a link that is down");
      if (state == DeviceState::ready() && k + 1 == r.sessions.size() && !radio_->isConnected(r.id)) {
        broken(who + "ready, but the radio has no link to the headset");
      }
      if (s.sampleIndexAt(std::nullopt) || s.sampleNearest(std::nullopt) || s.timeSyncInfo().valid()) {
        broken(who + "maps samples to host time with no stream running");
      }
      if (state == DeviceState::ready() && DeviceSessionInternals::watcherCount(s) == 0) broken(who + "ready without its watchers");
      if (state == DeviceState::disconnected() && DeviceSessionInternals::watcherCount(s) != 0) {
        broken(who + "disconnected with " + std::to_string(DeviceSessionInternals::watcherCount(s)) + " watchers still recorded");
      }
    }
  }

  void checkAllDisconnected() {
    if (!client_->sessions()->value().empty()) {
      broken(std::to_string(client_->sessions()->value().size()) + " sessions still registered after disconnectAll");
    }
    for (std::size_t h = 0; h < runs_.size(); ++h) {
      const HeadsetRun& r = runs_[h];
      const std::string who = "headset " + std::to_string(h) + ": ";
      for (const std::shared_ptr<DeviceSession>& s : r.sessions) {
        if (s->state()->value() != DeviceState::disconnected()) {
          broken(who + "a session in state " + s->state()->value().description() + " after disconnectAll");
        }
      }
      if (radio_->isConnected(r.id)) broken(who + "the radio still holds a link after disconnectAll");
      if (transport_->hasConnection(r.id)) broken(who + "the transport still holds a connection after disconnectAll");
      if (transport_->hasPendingConnect(r.id)) broken(who + "the transport still holds a pending connect");
    }
  }

  // Releases the host's objects, then checks that they are gone and left no task behind.
  void checkNothingLeft(std::vector<async::TaskHandle<void>> tasks, async::TaskHandle<void> all) {
    std::weak_ptr<MoxellClient> client = client_;
    std::weak_ptr<CoreBluetoothTransport> transport = transport_;
    std::vector<std::weak_ptr<DeviceSession>> sessions;
    for (HeadsetRun& r : runs_) {
      for (const std::shared_ptr<DeviceSession>& s : r.sessions) sessions.push_back(s);
      r.sessions.clear();
      r.streamed.reset();
    }
    tasks.clear();
    all = {};
    client_.reset();
    transport_.reset();
    runtime_.advanceBy(kSettleNs);
    runtime_.runUntilIdle();
    if (!client.expired()) broken("the client is still alive after its owner released it");
    if (!transport.expired()) broken("the transport is still alive after its owners released it");
    for (std::size_t k = 0; k < sessions.size(); ++k) {
      if (!sessions[k].expired()) broken("session " + std::to_string(k) + " is still alive after the client is gone");
    }
    if (runtime_.liveTaskCount() != 0) {
      broken(std::to_string(runtime_.liveTaskCount()) + " tasks still alive after the client is gone");
    }
    if (runtime_.pendingTimerCount() != 0) {
      broken(std::to_string(runtime_.pendingTimerCount()) + " timers still pending after the client is gone");
    }
  }

  const FaultSchedule& schedule_;
  async::SimulatedRuntime runtime_;
  std::shared_ptr<sim::SimulatedCentral> radio_;
  std::vector<HeadsetRun> runs_;
  std::shared_ptr<CoreBluetoothTransport> transport_;
  std::shared_ptr<MoxellClient> client_;
  std::vector<std::shared_ptr<Ending>> endings_;
  std::vector<std::string> findings_;
  bool eventsEnded_ = false;
};

}  // namespace moxell::faultsim
