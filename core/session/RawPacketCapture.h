#pragma once

// Raw packet capture: the kit's one diagnostic output. While any session streams, an optional
// process-wide callback installed by the host receives one text line per received stream packet,
// holding the stream's set-up and the packet's bytes in hexadecimal, so that raw packets can be
// recorded and decoded later. One callback serves every session of the process.
//
//   setRawPacketCapture(std::make_shared<const RawPacketCallback>(
//       [](std::string_view line) { recorder.append(line); }));
//
// The line, with nothing between the pieces and no line end (the sample-rate key is "srate="):
//
//   MXCAP template=<model>;hw=<hardware>;imp=<true|false>;srate=<device rate>;
//   active=<1|0 per channel, joined by ",">;gain=<gain per channel, joined by ",">;
//   mode=<NORMAL|TEST_SIGNAL>;[di=1;]pkt=<two lower-case hex digits per byte>
//
// e.g. "MXCAP template=ZENTA;hw=ZENTA_V2;imp=false;srate=250;active=1,1,0,1;gain=8,8,0,12;
// mode=NORMAL;pkt=0aff" (one line). <model> and <hardware> are raw values; imp is whether the
// impedance mode is active (the mode itself is not named); the rate is the device rate the headset
// really samples at; "di=1;" appears only on a stream that carries the digital input, whose tail
// is then part of the packet's hex.
//
// Threads: the storage is one LockedBox, created on first use by a thread-safe initialisation;
// its mutex is held only to copy or replace the callback reference, never while a line is built
// or the callback runs, and a replaced callback is released after the mutex. The callback may be
// called from several stream tasks at once, on any thread: it must cope with that.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/support/LockedBox.h"
#include "protocol/DeviceConfig.h"
#include "protocol/DeviceHardware.h"
#include "protocol/DeviceModel.h"
#include "protocol/OutputMode.h"

namespace moxell {

// Receives one capture line; returns nothing.
using RawPacketCallback = std::function<void(std::string_view line)>;
// The installed callback, shared by reference (every stream calls the one object the host
// installed, state included); null when none is installed.
using RawPacketCapture = std::shared_ptr<const RawPacketCallback>;

// The process-wide storage of the capture callback: initially null.
LockedBox<RawPacketCapture>& rawPacketCaptureBox();

// The installed callback, or null. Any thread.
RawPacketCapture rawPacketCapture();

// Installs `capture`, replacing the previous one (null, or a pointer to an empty function,
// clears it). Takes effect at each running stream's next packet. Any thread. A read followed by
// a write (wrapping the current callback) is not atomic as a whole.
void setRawPacketCapture(RawPacketCapture capture);

// The capture line of one packet of a stream: `model` of the session, `hardware` and `config`
// copied at the stream's start, its `outputMode`, the packet's bytes as received and whether the
// stream carries the digital input. A packet of n bytes contributes 2n characters.
std::string formatRawPacketLine(DeviceModel model, DeviceHardware hardware,
                                const DeviceConfig& config, OutputMode outputMode,
                                std::span<const std::uint8_t> packet, bool digitalInput);

// The capture of one packet, as the packet loop runs it before decoding: copies the installed
// callback; when there is one, builds the line (formatRawPacketLine) and calls the callback with
// it on the calling thread, outside every lock. Without a callback no line is built. The callback
// cannot end the stream: an exception it throws is dropped here.
void captureRawPacket(DeviceModel model, DeviceHardware hardware, const DeviceConfig& config,
                      OutputMode outputMode, std::span<const std::uint8_t> packet,
                      bool digitalInput);

}  // namespace moxell
