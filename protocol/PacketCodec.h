#pragma once

// PacketCodec: the headset's stream wire format: the channels-configuration payload, the two
// stream-packet decoders and the sample-continuity constants. Static members only.
//
// Stream packet (impedance mode off, k frames, A active channels, n model channels,
// cb = ceil(n / 8), imu = 6 per motion sensor the revision has, L payload bytes, little-endian):
//   [0, 3A)        frame 0: one signed 24-bit value per active channel
//   [3A, ...)      frames 1..k-1: 12-bit two's-complement differences (x4 when applied), one
//                  per active channel, frame after frame, as one bit stream read MSB first
//   then           gyroscope x, y, z (int16 each), then accelerometer x, y, z (int16 each)
//   then           contact bitmap: channel i is bit i % 8 (LSB first) of byte i / 8
//   [L-5, L-1)     sample counter (uint32): the index of the packet's last frame
//   L-1            offset from the start at which the differences start (3A when well formed)
// In an impedance mode the frames are k x A raw signed 24-bit values and the offset byte is
// unused. k follows from L: R = L - 3A - cb - imu - 5; k = floor(2R / 3A) + 1 (off) or
// floor(R / 3A) + 1 (impedance).
// With digital input the payload is followed by a bitmap of ceil(D / 8) bytes and one byte D:
// bit m (over the real frames, in order, handed out or not) is bit m % 8 of bitmap byte m / 8.
//
// Decoding is synchronous; the callbacks run inside the call on the caller's thread and are not
// kept. The decoders never stop the program and never read outside the packet, whatever its
// bytes: a malformed packet gives false. Decoding allocates nothing but the EegFrame values it
// hands out (decodeRaw allocates nothing at all).
//
// Thread safety: the functions are pure apart from the DecodeState passed in; calls with one
// state must be serialised by the caller.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>

#include "protocol/Bytes.h"
#include "protocol/DecodeState.h"
#include "protocol/DeviceConfig.h"
#include "protocol/DeviceHardware.h"
#include "protocol/EegFrame.h"

namespace moxell {

struct PacketCodec {
  // A non-owning reference to a callable, valid for the duration of the call it is passed to.
  // Default-constructed or from nullptr it is empty (an absent callback). Unlike std::function it
  // never allocates, which keeps decoding allocation-free.
  template <class Sig>
  class Callback;
  template <class R, class... Args>
  class Callback<R(Args...)> {
   public:
    Callback() = default;
    Callback(std::nullptr_t) {}
    template <class F>
      requires(!std::is_same_v<std::remove_cvref_t<F>, Callback> &&
               std::is_invocable_r_v<R, F&, Args...>)
    Callback(F&& f)
        : object_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
          call_([](void* o, Args... args) -> R {
            return std::invoke(*static_cast<std::add_pointer_t<std::remove_reference_t<F>>>(o),
                               std::forward<Args>(args)...);
          }) {}

    explicit operator bool() const { return call_ != nullptr; }
    R operator()(Args... args) const { return call_(object_, std::forward<Args>(args)...); }

   private:
    void* object_ = nullptr;
    R (*call_)(void*, Args...) = nullptr;
  };

  // Receives the n contact flags of a packet, in model channel order (true: in contact).
  using ContactSink = Callback<void(std::span<const bool>)>;
  // Receives one decoded frame; the callee may move from it.
  using FrameSink = Callback<void(EegFrame&&)>;
  // Receives one raw row and whether it is a dummy row; the span is valid during the call only.
  using RawRowSink = Callback<void(std::span<const float>, bool)>;

  // A gap of maxFilledGapSeconds x sample rate samples or more is counted, not filled.
  static constexpr std::int64_t maxFilledGapSeconds = 8;
  // Spacing of frame indices in an impedance mode, per active channel.
  static constexpr std::int64_t impedanceAdcSamplesPerChannel = 25;

  // The channels-configuration payload of `config` (n + ceil(n / 8) + 2 bytes): impedance code;
  // one gain byte per channel (low 8 bits of the gain when active, else 0); the bias bitmap
  // (channel i at bit i % 8 of byte i / 8); the rate code of deviceSrate() (250 -> 6, 500 -> 5,
  // 1000 -> 4, 2000 -> 3).
  static Bytes encodeConfig(const DeviceConfig& config);

  // Sign extension of a 24-bit two's-complement value held in the low 24 bits: when bit 23 is
  // set every higher bit is set; otherwise the value is returned unchanged (higher bits kept).
  static std::int64_t convertInt24ToInt32(std::int64_t value);

  // Decodes one stream packet into EegFrames.
  //   packet       the notification's bytes (payload, then the digital-input tail when
  //                digitalInput is true)
  //   config       the stream's configuration (active channels, gains, rate, impedance mode)
  //   state        the stream's continuity state, changed in place
  //   contactOut   optional; called once, after the dummy frames, with the n contact flags (all
  //                true in an impedance mode); never for a packet dropped as stale
  //   hardware     the revision; absent means DeviceHardware::legacyDefault(config.model())
  //   out          called for every dummy frame, then every real frame, in order; the leading
  //                frames of a packet that overlaps numbers already handed out (DecodeState.h)
  //                are decoded but not handed out
  // Returns true when the packet was used (decoded, or dropped as stale: then nothing is handed
  // out), false when it is malformed. A packet too short for its header fields gives false with
  // no effect at all; a read past the end found later gives false at that point, keeping what
  // was already done (state changes, frames and contact flags handed out).
  static bool decode(std::span<const std::uint8_t> packet, const DeviceConfig& config,
                     DecodeState& state, ContactSink contactOut,
                     std::optional<DeviceHardware> hardware, bool digitalInput, FrameSink out);

  // decode without digital input, handing out plain rows: the frame's values (A values, or n
  // zeros for a dummy), accelerometer x, y, z and gyroscope x, y, z where the revision has them,
  // the sample index as a float, 1 for a dummy or 0, and the battery percentage.
  static bool decodeRaw(std::span<const std::uint8_t> packet, const DeviceConfig& config,
                        DecodeState& state, ContactSink contactOut,
                        std::optional<DeviceHardware> hardware, RawRowSink out);
};

}  // namespace moxell
