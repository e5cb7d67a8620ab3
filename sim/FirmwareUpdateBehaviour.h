#pragma once

// FirmwareUpdateBehaviour: how a simulated headset plays its side of the firmware-update
// exchange (HeadsetModel::setFirmwareUpdateBehaviour; the header of HeadsetModel describes the
// exchange, FirmwareReceived.h what the headset keeps of it).
//
// Chunks are counted from 0: the first packet-characteristic write after an accepted request.
// Delays are simulated time on the runtime current where the triggering write arrived (for
// every simulated link, the runtime the link lives on).
//
// Plain values; any thread.

#include <cstdint>
#include <optional>
#include <string>

#include "protocol/OtaControl.h"

namespace moxell::sim {

// The steps at which the headset can end the link.
enum class FirmwareStep {
  request,     // after acknowledging the request opcode's write, instead of answering it
  chunk,       // on receiving chunk `chunk`: that write fails with the link loss
  afterChunk,  // after acknowledging chunk `chunk` (the last one: before the done write)
  done,        // after acknowledging the done opcode's write, instead of answering it
};

struct FirmwareLinkDrop {
  FirmwareStep at = FirmwareStep::done;
  std::int64_t chunk = 0;
  std::string reason = "device disconnected";
};

struct FirmwareUpdateBehaviour {
  // Status notified after the request opcode: requestAck (2), requestNak (3) or any other code;
  // absent: never answered.
  std::optional<std::uint8_t> requestAnswer = OtaControl::requestAck;
  // Status notified after the done opcode: doneAck (5), doneNak (6) or any other code; absent:
  // never answered.
  std::optional<std::uint8_t> doneAnswer = OtaControl::doneAck;
  // Each opcode written (request, done) is first notified back as it is (an echo).
  bool echoes = false;
  // Notified after every chunk the headset accepts; absent: nothing.
  std::optional<std::uint8_t> progressCode = std::nullopt;
  // Simulated time from an opcode's write to its answer (ns); the echo comes at once.
  std::uint64_t answerDelayNs = 0;
  // Simulated time from a write to the link drop or restart it causes (ns), on top of
  // answerDelayNs for the done opcode; longer than the link takes to acknowledge the write, so
  // that the write succeeds first.
  std::uint64_t linkDropDelayNs = 1'000'000;
  // This chunk's write is never acknowledged (a stalled stack); its bytes are not kept.
  std::optional<std::int64_t> stallAtChunk = std::nullopt;
  // This chunk's write is answered with this ATT error code; its bytes are not kept.
  std::optional<std::int64_t> failChunk = std::nullopt;
  std::uint8_t failAttCode = 0x0E;  // "unlikely error"
  std::optional<FirmwareLinkDrop> dropLink = std::nullopt;
  // After answering the done opcode the headset restarts with the received image: the link ends
  // with "headset restarting" (after linkDropDelayNs) and the Device Information firmware version
  // reads newFirmwareVersion from then on; the headset is connectable again at once.
  bool restartsAfterDone = false;
  std::string newFirmwareVersion = "3.3.0";
};

}  // namespace moxell::sim
