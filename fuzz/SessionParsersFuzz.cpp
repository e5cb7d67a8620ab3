// Fuzz target for the session's readers of headset bytes (Device Information texts, battery
// level, Battery Level Status flags, half floats, the battery gauge, charging settings, the
// stream-status byte).
//
// The input is split into four values at lengths taken from its first bytes; every reader gets
// every value it takes, and the results are checked against the readers' contracts. Any
// violation aborts.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string_view>

#include "fuzz/FuzzCheck.h"
#include "core/session/SessionParsers.h"
#include "platform/text/Text.h"

namespace {

using namespace moxell;

void checkDeviceInfoText(std::span<const std::uint8_t> bytes) {
  const std::optional<std::string> text = SessionParsers::deviceInfoText(bytes);
  if (!text) return;
  FUZZ_CHECK(!text->empty());
  FUZZ_CHECK(text::isValidUtf8(*text));
  FUZZ_CHECK(static_cast<unsigned char>(text->front()) > 0x20);
  FUZZ_CHECK(static_cast<unsigned char>(text->back()) > 0x20);
}

void checkHalfFloat(std::uint16_t h) {
  const float v = SessionParsers::decodeHalfFloat(h);
  FUZZ_CHECK(std::isfinite(v));
  const int e = (h >> 10) & 0x1F;
  const int m = h & 0x3FF;
  const double magnitude = e == 0 ? std::ldexp(m, -24) : std::ldexp(1024 + m, e - 25);
  FUZZ_CHECK(static_cast<double>(std::fabs(v)) == magnitude);
  FUZZ_CHECK(std::signbit(v) == ((h & 0x8000) != 0));
}

void checkValue(std::span<const std::uint8_t> bytes) {
  checkDeviceInfoText(bytes);

  const float level = SessionParsers::batteryLevel(bytes);
  FUZZ_CHECK(bytes.empty() ? level == -1.0f : level == static_cast<float>(bytes[0]));

  FUZZ_CHECK(SessionParsers::powerStateFlags(bytes).has_value() == (bytes.size() >= 3));

  for (std::uint8_t status : {SessionParsers::configRejectedStatus,
                              SessionParsers::streamStartFailedStatus}) {
    FUZZ_CHECK(SessionParsers::statusIs(bytes, status) == (!bytes.empty() && bytes[0] == status));
  }
  for (std::size_t i = 0; i + 1 < bytes.size(); ++i) {
    checkHalfFloat(static_cast<std::uint16_t>(bytes[i] | (bytes[i + 1] << 8)));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  std::span<const std::uint8_t> values[4];
  std::size_t at = std::min<std::size_t>(3, size);
  for (std::size_t i = 0; i < 4; ++i) {
    const std::size_t wanted = i < 3 && i < size ? input[i] % 16 : size;
    const std::size_t n = std::min(wanted, size - at);
    values[i] = input.subspan(at, n);
    at += n;
  }
  for (const auto& value : values) checkValue(value);

  const std::optional<BatteryGauge> gauge =
      SessionParsers::batteryGauge(values[0], values[1], values[2]);
  FUZZ_CHECK(gauge.has_value() == (values[0].size() >= 5));
  if (gauge) {
    FUZZ_CHECK(gauge->chargeLevelPct().has_value() == (values[1].size() >= 4));
    FUZZ_CHECK(gauge->healthPct().has_value() == (values[2].size() >= 2));
  }

  const std::optional<ChargingSettings> settings =
      SessionParsers::chargingSettings(values[0], values[3]);
  FUZZ_CHECK(settings.has_value() == (!values[0].empty() && !values[3].empty()));
  if (settings) {
    FUZZ_CHECK(settings->idlePowerOffMinutes() >= 1 && settings->idlePowerOffMinutes() <= 255);
  }
  return 0;
}
