#pragma once

// StreamFault: a fault of a simulated headset's stream-data packets, at a chosen packet, and
// RandomStreamFaults: the same faults drawn per packet from a seeded source. StreamStats.h
// counts what happened.
//
// Packets are numbered from 0 at each stream start, in the order the headset builds them; a
// fault applies to every stream of the headset until cleared. What each does to packet p:
//   lose(p, count)            packets p .. p + count - 1 are built (their samples are taken) and
//                             never sent
//   repeat(p)                 p is sent twice in a row
//   reorder(p)                p is sent right after p + 1
//   garble(p)                 only the first bytes of p are sent, fewer than the smallest packet
//                             the decoder accepts, so that it is refused as malformed (a seeded
//                             length from 1 up)
//   counterJump(p, by)        the counter of p and of every later sample is `by` higher (negative:
//                             lower; modulo 2^32); the samples themselves follow their counter
//   counterRestart(p, from)   the counter starts again: p's first frame is numbered `from`
//   dropLink(p, reason)       instead of sending p the headset ends the link (HeadsetLink::
//                             onHeadsetDisconnect(reason)); the packets before it are delivered
//                             first
// A value; any thread.

#include <cstdint>
#include <string>
#include <utility>

namespace moxell::sim {

struct StreamFault {
  enum class Kind { lose, repeat, reorder, garble, counterJump, counterRestart, dropLink };

  Kind kind = Kind::lose;
  std::int64_t packet = 0;
  // lose: the number of packets; counterJump: the step; counterRestart: the new first counter.
  std::int64_t value = 0;
  std::string reason;

  static StreamFault lose(std::int64_t packet, std::int64_t count = 1) { return {Kind::lose, packet, count, {}}; }
  static StreamFault repeat(std::int64_t packet) { return {Kind::repeat, packet, 0, {}}; }
  static StreamFault reorder(std::int64_t packet) { return {Kind::reorder, packet, 0, {}}; }
  static StreamFault garble(std::int64_t packet) { return {Kind::garble, packet, 0, {}}; }
  static StreamFault counterJump(std::int64_t packet, std::int64_t by) { return {Kind::counterJump, packet, by, {}}; }
  static StreamFault counterRestart(std::int64_t packet, std::uint32_t from) {
    return {Kind::counterRestart, packet, from, {}};
  }
  static StreamFault dropLink(std::int64_t packet, std::string reason = "device disconnected") {
    return {Kind::dropLink, packet, 0, std::move(reason)};
  }
};

// Per-packet probabilities in [0, 1], drawn independently for each packet in this order from a
// source seeded with `seed` at every stream start: lost, else garbled, else repeated, else
// reordered. A packet already given a fault by a StreamFault keeps only that one.
struct RandomStreamFaults {
  std::uint64_t seed = 0;
  double loss = 0;
  double garble = 0;
  double repeat = 0;
  double reorder = 0;
};

}  // namespace moxell::sim
