#pragma once

// DecodeState: what a stream's packet decoder carries from one packet to the next.
//
// It keeps the sample indices that PacketCodec hands out continuous across packets: the anchor
// on the first packet, stale-packet detection with re-synchronisation after a run of stale
// packets, counting of counter jumps, and the number of dummy frames that fill a short gap (less
// than PacketCodec::maxFilledGapSeconds x sample rate). It also carries the battery percentage
// that the decoder copies into every row.
//
// Ownership and threads: a reference object (non-copyable), created by its user (one fresh state
// per stream, held by std::shared_ptr) and passed to every decoder call of that stream. It has
// no lock: its user serialises decoder calls and writes of batteryPct (the session does so with
// its own mutex).
//
// Sample numbers are the headset's 32-bit counter values carried in 64-bit integers: the rules
// keep lastSample within the signed 32-bit range and hand out indices as its low 32 bits read as
// unsigned (0 to 4294967295). A caller may write any 64-bit value: the rules read it by its low
// 32 bits too (INT64_MAX counts as -1, INT64_MIN as 0), in arithmetic defined for every value,
// and replace it only when they move the numbering, so a written value outside the range stays
// after a packet that hands out nothing (dropped as stale, or malformed before its frames).
//
// Overlapping packets (impedance mode off): a packet whose first frame lies before lastSample
// (the headset's counter went back by less than a stale packet) is counted as one counter jump.
// Its leading frames, whose sample numbers were already handed out, are decoded (their
// differences feed the next frame, their digital-input bits are consumed) but not handed out;
// the rest are handed out numbered from lastSample on, which is their own number, so no row
// carries another sample's number and no number is handed out twice. After that packet
// lastSample is the packet's counter + 1, and the packets that continue the headset's counter
// are neither counted as jumps again nor numbered off the counter that the stream clock and
// time mapping use.

#include <cstdint>

namespace moxell {

class DecodeState {
 public:
  DecodeState(std::int64_t lastSample, float batteryPct, bool anchorOnNextPacket,
              std::int64_t counterJumps, std::int64_t stalePackets);
  DecodeState(const DecodeState&) = delete;
  DecodeState& operator=(const DecodeState&) = delete;

  // The sample index that the next real frame gets in impedance mode off, as its low 32 bits
  // read as unsigned; any value may be written.
  std::int64_t lastSample() const { return lastSample_; }
  void setLastSample(std::int64_t v) { lastSample_ = v; }
  // Battery percentage copied into every row the decoder builds (-1 while unknown).
  float batteryPct() const { return batteryPct_; }
  void setBatteryPct(float v) { batteryPct_ = v; }
  // When true, the next packet sets lastSample to its own first index.
  bool anchorOnNextPacket() const { return anchorOnNextPacket_; }
  void setAnchorOnNextPacket(bool v) { anchorOnNextPacket_ = v; }
  // Counter jumps seen so far; only ever increased by the decoder.
  std::int64_t counterJumps() const { return counterJumps_; }
  void setCounterJumps(std::int64_t v) { counterJumps_ = v; }
  // Packets dropped as stale so far; only ever increased by the decoder.
  std::int64_t stalePackets() const { return stalePackets_; }
  void setStalePackets(std::int64_t v) { stalePackets_ = v; }

  // The current run of stale packets, for diagnostics: its length (0 outside a run), the first
  // index of its first packet, and the counter + 1 of its latest packet.
  std::int64_t staleRun() const { return staleRun_; }
  std::int32_t staleRunFirst() const { return staleRunFirst_; }
  std::int32_t staleRunNext() const { return staleRunNext_; }

  // --- Continuity steps, run by PacketCodec at fixed points of a packet's decoding. ---

  struct PacketStart {
    bool drop;                // the packet is stale: hand out nothing, the call succeeds
    std::int64_t dummyFrames; // frames to hand out before the packet's own
    // The packet's leading real frames whose numbers were already handed out (an overlapping
    // packet): decoded but not handed out, and nextIndex() does not move for them. 0 outside
    // an overlap, never more than the packet's frames.
    std::int64_t hiddenFrames;
  };

  // Start of a packet with sample counter `counter` (its last frame) and `frames` frames:
  // anchor, and in impedance mode off the stale test, re-synchronisation, jump counting, gap and
  // overlap.
  PacketStart beginPacket(std::uint32_t counter, std::int64_t frames, bool impedanceActive,
                          std::int64_t srate);
  // The index of the next dummy frame, or of the next real frame in impedance mode off: the low
  // 32 bits of lastSample read as unsigned.
  std::int64_t nextIndex() const;
  // Sets lastSample to its low 32 bits plus one, read as signed 32-bit (so it wraps within that
  // range), once a frame with nextIndex() has been handed out.
  void advanceIndex();
  // End of a packet that decoded completely.
  void endPacket(std::uint32_t counter, bool impedanceActive);

  // Index of real frame `frame` (0-based) of `frames` in an impedance-mode packet with
  // `activeCount` active channels: the counter as signed 32-bit, less (frames - 1 - frame) x 25 x
  // activeCount, and 0 when that is 0 or less.
  static std::int64_t impedanceFrameIndex(std::uint32_t counter, std::int64_t frames,
                                          std::int64_t frame, std::int64_t activeCount);

 private:
  std::int64_t lastSample_;
  float batteryPct_;
  bool anchorOnNextPacket_;
  std::int64_t counterJumps_;
  std::int64_t stalePackets_;
  std::int64_t staleRun_ = 0;
  std::int32_t staleRunFirst_ = 0;
  std::int32_t staleRunNext_ = 0;
  // Set by beginPacket for an overlapping packet; endPacket then realigns lastSample.
  bool realignAtEnd_ = false;
};

}  // namespace moxell
