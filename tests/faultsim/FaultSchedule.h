#pragma once

// The faults of one whole-stack simulation run, drawn from a seed: for each simulated headset its
// revision, what the host does with it, the faults of its radio link, of its sample stream and of
// its firmware-update side, and the radio and headset events that happen at chosen simulated
// times. A schedule is plain data: drawing it touches nothing, so the run that applies it and the
// failure message that prints it see the same faults. One seed gives one schedule on every
// machine (std::mt19937_64 is specified exactly; no std::*_distribution, whose output is not).

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "platform/bluetooth/PlatformError.h"
#include "protocol/DeviceConfig.h"
#include "protocol/DeviceHardware.h"
#include "protocol/GattUuids.h"
#include "protocol/OtaControl.h"
#include "sim/FaultPlan.h"
#include "sim/FirmwareUpdateBehaviour.h"
#include "sim/OperationKind.h"
#include "sim/SimulatedCentral.h"
#include "sim/StreamFault.h"

namespace moxell::faultsim {

constexpr std::uint64_t kMillisecondNs = 1'000'000;
constexpr std::uint64_t kSecondNs = 1'000 * kMillisecondNs;

// A fault with the words that name it in a failure message and the tally it counts under.
template <class F>
struct Drawn {
  F fault;
  std::string tally;        // a short class name: "late answer", "link loss", ...
  std::string description;  // the fault in full
};

// Something that happens at a simulated time rather than at an operation.
struct TimedEvent {
  enum class Kind : std::uint8_t {
    linkLoss,        // the radio loses the headset's link
    headsetRestart,  // the link ends as a restarting headset ends it
    powerCycle,      // the adapter goes off (every link lost), then on again after `lengthNs`
    batteryChange,   // the headset reports a new battery level
  };
  Kind kind;
  std::uint64_t atNs;       // after the run's start
  std::uint64_t lengthNs;   // powerCycle: how long the adapter stays off
  std::uint8_t level;       // batteryChange
};

// One headset's part of the run.
struct HeadsetPlan {
  DeviceHardware hardware = DeviceHardware::zentaV3;
  // What the host does after a successful bring-up, in this order.
  bool configures = false;
  std::int64_t srate = 250;  // the rate configure() asks for
  bool streams = false;
  std::uint64_t streamNs = 0;  // how long the host listens before it stops
  bool readsBattery = false;
  bool updatesFirmware = false;
  std::size_t imageBytes = 0;
  std::vector<Drawn<sim::SimulatedCentral::Fault>> linkFaults;
  std::vector<Drawn<sim::StreamFault>> streamFaults;
  std::optional<Drawn<sim::FirmwareUpdateBehaviour>> firmware;
  std::vector<TimedEvent> events;
};

struct FaultSchedule {
  std::uint64_t seed = 0;
  std::vector<HeadsetPlan> headsets;

  // Every drawn fault's tally name and how often it was drawn.
  std::map<std::string, std::int64_t> tally() const;
  // The schedule, one line per headset and per fault.
  std::string describe() const;
};

namespace detail {

// A value in [lo, hi] from the generator (modulo bias is irrelevant at these ranges).
inline std::uint64_t between(std::mt19937_64& rng, std::uint64_t lo, std::uint64_t hi) {
  return lo + rng() % (hi - lo + 1);
}
inline bool chance(std::mt19937_64& rng, int percent) { return static_cast<int>(rng() % 100) < percent; }

inline const char* kindName(sim::OperationKind kind) {
  switch (kind) {
    case sim::OperationKind::connect: return "connect";
    case sim::OperationKind::discoverServices: return "discoverServices";
    case sim::OperationKind::discoverCharacteristics: return "discoverCharacteristics";
    case sim::OperationKind::read: return "read";
    case sim::OperationKind::write: return "write";
    case sim::OperationKind::setNotify: return "setNotify";
    default: return "operation";
  }
}

// The characteristics whose operations carry the kit's work: bring-up reads, configuration,
// the stream's commands, time sync, battery and the firmware-update service.
inline const std::vector<std::string_view>& faultTargets() {
  static const std::vector<std::string_view> targets = {
      GattUuids::batteryLevelCharacteristic,       GattUuids::batteryLevelStatusCharacteristic,
      GattUuids::batteryEnergyStatusCharacteristic, GattUuids::channelsConfigCharacteristic,
      GattUuids::streamControlCharacteristic,      GattUuids::streamStatusCharacteristic,
      GattUuids::streamDataCharacteristic,         GattUuids::outputModeCharacteristic,
      GattUuids::timeSyncCharacteristic,           GattUuids::firmwareVersionCharacteristic,
      GattUuids::firmwareUpdateControlCharacteristic, GattUuids::firmwareUpdatePacketCharacteristic,
      GattUuids::firmwareUpdateStatusCharacteristic};
  return targets;
}

inline Drawn<sim::SimulatedCentral::Fault> drawLinkFault(std::mt19937_64& rng) {
  using Fault = sim::SimulatedCentral::Fault;
  using bluetooth::PlatformError;
  const sim::OperationKind kinds[] = {sim::OperationKind::connect, sim::OperationKind::discoverServices,
                                      sim::OperationKind::read,    sim::OperationKind::write,
                                      sim::OperationKind::write,   sim::OperationKind::setNotify};
  const sim::OperationKind kind = kinds[rng() % std::size(kinds)];
  sim::FaultMatch match = sim::FaultMatch::on(kind);
  std::string target;
  if (kind == sim::OperationKind::read || kind == sim::OperationKind::write ||
      kind == sim::OperationKind::setNotify) {
    target = std::string(faultTargets()[rng() % faultTargets().size()]);
    match = sim::FaultMatch::on(kind, target);
  }
  const auto occurrence = static_cast<std::int64_t>(between(rng, 1, 4));
  match = match.at(occurrence);
  const bool repeats = chance(rng, 15);
  if (repeats) match = match.andLater();

  std::ostringstream where;
  where << kindName(kind) << (target.empty() ? "" : " ") << target << " #" << occurrence
        << (repeats ? " and later" : "");
  switch (rng() % 5) {
    case 0: {
      const std::uint64_t delay = between(rng, 1, 24) * kSecondNs / 2;
      return {Fault::late(match, delay), "late answer",
              "late answer (" + std::to_string(delay / kMillisecondNs) + " ms) to " + where.str()};
    }
    case 1:
      return {Fault::noAnswer(match), "missing answer", "missing answer to " + where.str()};
    case 2: {
      const PlatformError errors[] = {PlatformError::notConnected(), PlatformError::stack(6, "timed out"),
                                      PlatformError::stack(10, "connection failed"),
                                      PlatformError::att(2, "read not permitted"),
                                      PlatformError::att(3, "write not permitted"),
                                      PlatformError::att(0x0E, "unlikely error")};
      const PlatformError& e = errors[rng() % std::size(errors)];
      return {Fault::fail(match, e), "error answer",
              "error answer (" + std::string(e.domain()) + " " + std::to_string(e.code()) + ") to " + where.str()};
    }
    default: {
      const bool after = chance(rng, 50);
      return {Fault::dropLink(match, after ? sim::LinkDrop::afterDelivery : sim::LinkDrop::beforeDelivery,
                              "simulated loss"),
              "link loss",
              std::string("link loss ") + (after ? "after" : "before") + " the headset handles " + where.str()};
    }
  }
}

inline Drawn<sim::StreamFault> drawStreamFault(std::mt19937_64& rng, std::int64_t packets) {
  const auto p = static_cast<std::int64_t>(between(rng, 0, static_cast<std::uint64_t>(packets)));
  const std::string at = " at packet " + std::to_string(p);
  switch (rng() % 6) {
    case 0: {
      const auto n = static_cast<std::int64_t>(between(rng, 1, 8));
      return {sim::StreamFault::lose(p, n), "lost packets", std::to_string(n) + " lost packets" + at};
    }
    case 1: return {sim::StreamFault::repeat(p), "repeated packet", "repeated packet" + at};
    case 2: return {sim::StreamFault::reorder(p), "reordered packets", "reordered packets" + at};
    case 3: return {sim::StreamFault::garble(p), "garbled packet", "garbled packet" + at};
    case 4: {
      // Small jumps are filled with dummies; 20000 samples is past the fill limit at any rate.
      const auto by = static_cast<std::int64_t>(chance(rng, 50) ? between(rng, 1, 60) : between(rng, 20000, 30000));
      return {sim::StreamFault::counterJump(p, by), "counter jump",
              "counter jump by " + std::to_string(by) + at};
    }
    default: return {sim::StreamFault::counterRestart(p, 0), "counter restart", "counter restart to 0" + at};
  }
}

// One fault of the firmware-update exchange, added to `plan`: a behaviour of the headset's
// update side (a refusal, a missing answer, a stalled chunk, a restart after done), or a fault of
// the link at one of the exchange's writes: the packet characteristic's first write is the size
// preamble, so chunk c is its write c + 2; the control characteristic's second write is the done
// opcode. A stall and a restart are drawn in both forms: the headset's own, which the radio
// carries to the host, and the radio's.
inline void drawFirmwareFault(std::mt19937_64& rng, std::int64_t chunks, HeadsetPlan& plan) {
  using Fault = sim::SimulatedCentral::Fault;
  sim::FirmwareUpdateBehaviour b;
  const auto chunk = static_cast<std::int64_t>(between(rng, 0, static_cast<std::uint64_t>(chunks - 1)));
  const sim::FaultMatch chunkWrite =
      sim::FaultMatch::on(sim::OperationKind::write, GattUuids::firmwareUpdatePacketCharacteristic).at(chunk + 2);
  const sim::FaultMatch doneWrite =
      sim::FaultMatch::on(sim::OperationKind::write, GattUuids::firmwareUpdateControlCharacteristic).at(2);
  const std::string at = " at chunk " + std::to_string(chunk);
  switch (rng() % 12) {
    case 10:
      b.stallAtChunk = chunk;
      plan.firmware = {b, "missing answer", "headset stalls" + at};
      return;
    case 11:
      b.restartsAfterDone = true;
      plan.firmware = {b, "headset restart", "headset restarts after done"};
      return;
    case 0:
      b.requestAnswer = OtaControl::requestNak;
      plan.firmware = {b, "error answer", "firmware request refused"};
      return;
    case 1:
      b.requestAnswer = std::nullopt;
      plan.firmware = {b, "missing answer", "firmware request never answered"};
      return;
    case 2:
      b.doneAnswer = OtaControl::doneNak;
      plan.firmware = {b, "error answer", "firmware image refused"};
      return;
    case 3:
      b.doneAnswer = std::nullopt;
      plan.firmware = {b, "missing answer", "firmware done never answered"};
      return;
    case 4:
      b.failChunk = chunk;
      plan.firmware = {b, "error answer", "firmware chunk refused" + at};
      return;
    case 5:
      b.echoes = true;
      b.answerDelayNs = between(rng, 1, 30) * kMillisecondNs;
      plan.firmware = {b, "repeated packet", "firmware opcodes echoed, answers late"};
      return;
    case 6:
      plan.linkFaults.push_back(
          {Fault::noAnswer(chunkWrite), "missing answer", "firmware chunk never acknowledged" + at});
      return;
    case 7: {
      const bool after = chance(rng, 50);
      plan.linkFaults.push_back(
          {Fault::dropLink(chunkWrite, after ? sim::LinkDrop::afterDelivery : sim::LinkDrop::beforeDelivery,
                           "simulated loss"),
           "link loss", std::string("firmware link loss ") + (after ? "after" : "before") + " the headset takes" + at});
      return;
    }
    case 8:
      plan.linkFaults.push_back({Fault::late(chunkWrite, 25 * kSecondNs), "late answer",
                                 "firmware chunk acknowledged 25 s late" + at});
      return;
    default:
      plan.linkFaults.push_back({Fault::dropLink(doneWrite, sim::LinkDrop::afterDelivery, "headset restarting"),
                                 "headset restart", "headset restarts as it takes the done opcode"});
      return;
  }
}

}  // namespace detail

// Draws the schedule of `seed`: one to three headsets, each with up to four link faults, up to
// four stream faults, maybe a firmware-update fault and up to three timed events, all within the
// first few seconds of simulated time.
inline FaultSchedule drawSchedule(std::uint64_t seed) {
  using detail::between;
  using detail::chance;
  std::mt19937_64 rng(seed);
  FaultSchedule s;
  s.seed = seed;
  const DeviceHardware revisions[] = {DeviceHardware::pikoV2, DeviceHardware::terzo,   DeviceHardware::grando,
                                      DeviceHardware::zenta,  DeviceHardware::zentaV2, DeviceHardware::vario,
                                      DeviceHardware::zentaV3, DeviceHardware::zentaV3};
  const std::uint64_t count = between(rng, 1, 3);
  for (std::uint64_t h = 0; h < count; ++h) {
    HeadsetPlan p;
    p.hardware = revisions[rng() % std::size(revisions)];
    p.configures = chance(rng, 40);
    const std::vector<std::int64_t> rates(DeviceConfig::supportedSrates().begin(),
                                          DeviceConfig::supportedSrates().end());
    p.srate = rates[rng() % rates.size()];
    p.streams = chance(rng, 85);
    p.streamNs = between(rng, 2, 15) * 100 * kMillisecondNs;
    p.readsBattery = chance(rng, 60);
    p.updatesFirmware = chance(rng, 45);
    p.imageBytes = between(rng, 1, 2000);
    for (std::uint64_t n = between(rng, 0, 4); n > 0; --n) p.linkFaults.push_back(detail::drawLinkFault(rng));
    if (p.streams) {
      for (std::uint64_t n = between(rng, 0, 4); n > 0; --n) p.streamFaults.push_back(detail::drawStreamFault(rng, 60));
    }
    if (p.updatesFirmware && chance(rng, 60)) {
      // Chunks of at most 244 bytes (MTU 247, the model's largest).
      detail::drawFirmwareFault(rng, static_cast<std::int64_t>((p.imageBytes + 243) / 244), p);
    }
    for (std::uint64_t n = between(rng, 0, 3); n > 0; --n) {
      TimedEvent e{};
      e.atNs = between(rng, 1, 400) * 10 * kMillisecondNs;
      switch (rng() % 5) {
        case 0: e.kind = TimedEvent::Kind::linkLoss; break;
        case 1: e.kind = TimedEvent::Kind::headsetRestart; break;
        case 2:
          e.kind = TimedEvent::Kind::powerCycle;
          e.lengthNs = between(rng, 1, 200) * 10 * kMillisecondNs;
          break;
        default:
          e.kind = TimedEvent::Kind::batteryChange;
          e.level = static_cast<std::uint8_t>(between(rng, 0, 100));
          break;
      }
      p.events.push_back(e);
    }
    s.headsets.push_back(std::move(p));
  }
  return s;
}

inline const char* eventTally(TimedEvent::Kind kind) {
  switch (kind) {
    case TimedEvent::Kind::linkLoss: return "link loss";
    case TimedEvent::Kind::headsetRestart: return "headset restart";
    case TimedEvent::Kind::powerCycle: return "power off";
    default: return "battery change";
  }
}

inline std::map<std::string, std::int64_t> FaultSchedule::tally() const {
  std::map<std::string, std::int64_t> t;
  for (const HeadsetPlan& p : headsets) {
    for (const auto& f : p.linkFaults) ++t[f.tally];
    for (const auto& f : p.streamFaults) ++t[f.tally];
    if (p.firmware) ++t[p.firmware->tally];
    for (const TimedEvent& e : p.events) {
      if (e.kind != TimedEvent::Kind::batteryChange) ++t[eventTally(e.kind)];
    }
  }
  return t;
}

inline std::string FaultSchedule::describe() const {
  std::ostringstream os;
  for (std::size_t h = 0; h < headsets.size(); ++h) {
    const HeadsetPlan& p = headsets[h];
    os << "  headset " << h << " (" << p.hardware.rawValue() << "): connect";
    if (p.configures) os << ", configure " << p.srate << " Hz";
    if (p.streams) os << ", stream " << p.streamNs / kMillisecondNs << " ms";
    if (p.readsBattery) os << ", battery gauge";
    if (p.updatesFirmware) os << ", firmware update of " << p.imageBytes << " bytes";
    os << "\n";
    for (const auto& f : p.linkFaults) os << "    " << f.description << "\n";
    for (const auto& f : p.streamFaults) os << "    stream: " << f.description << "\n";
    if (p.firmware) os << "    " << p.firmware->description << "\n";
    for (const TimedEvent& e : p.events) {
      os << "    at " << e.atNs / kMillisecondNs << " ms: " << eventTally(e.kind);
      if (e.kind == TimedEvent::Kind::powerCycle) os << " for " << e.lengthNs / kMillisecondNs << " ms";
      if (e.kind == TimedEvent::Kind::batteryChange) os << " to " << int{e.level} << " %";
      os << "\n";
    }
  }
  return os.str();
}

}  // namespace moxell::faultsim
