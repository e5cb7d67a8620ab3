// Feeds arbitrary text to the configuration reader and to the preferences suite reader.
//
// Invariants checked on every input (a violation aborts, which the fuzzer reports):
//   - reading never crashes, hangs or throws: every failure is an error value;
//   - every record read (before the limits) writes back as JSON that reads as the same record,
//     integers anywhere in the signed 64-bit range included;
//   - every configuration read obeys the limits of DeviceConfig (channel counts, rates, gains);
//   - a configuration read writes back as JSON that reads as an equal configuration;
//   - every error renders its diagnostic description;
//   - a suite read from any text renders as a file that reads back as the same entries, and
//     each entry's text goes through the configuration reader as a stored entry would.
//
// The configuration reader here is ConfigDto, the <expected>-free core that ConfigCodec::fromJson
// wraps: the same code, without the Result type that this compiler's library cannot build.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "core/config/ConfigDto.h"
#include "platform/defaults/SuiteFile.h"
#include "protocol/DeviceConfig.h"

namespace {

using moxell::CodecError;
using moxell::ConfigDto;
using moxell::DeviceConfig;
using moxell::JsonDecodingError;
using moxell::JsonEncodingError;

void require(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

void checkLimits(const DeviceConfig& config) {
  const auto count = static_cast<std::size_t>(config.model().channelCount());
  require(config.channels().size() == count, "label count");
  require(config.gain().size() == count, "gain count");
  require(config.bias().size() == count, "bias count");
  require(config.active().size() == count, "active count");
  require(DeviceConfig::supportedSrates().contains(config.srate()), "rate");
  for (std::size_t i = 0; i < count; ++i) {
    const std::int64_t gain = config.gain()[i];
    require(DeviceConfig::validGains().contains(gain) || (gain == 0 && !config.active()[i]),
            "gain");
  }
}

bool sameRecord(const ConfigDto& a, const ConfigDto& b) {
  return a.model == b.model && a.channels == b.channels && a.gain == b.gain && a.bias == b.bias &&
         a.active == b.active && a.srate == b.srate && a.impedanceMode.mode == b.impedanceMode.mode;
}

void readConfiguration(std::string_view text) {
  std::variant<ConfigDto, JsonDecodingError> dto = ConfigDto::decode(text);
  if (const auto* error = std::get_if<JsonDecodingError>(&dto)) {
    require(!error->description().empty(), "decoding error description");
    return;
  }
  // Texts that came out of a JSON text are valid UTF-8, so the record can be written.
  std::variant<std::string, JsonEncodingError> record = std::get<ConfigDto>(dto).encode();
  require(std::holds_alternative<std::string>(record), "record encoding");
  std::variant<ConfigDto, JsonDecodingError> recordAgain =
      ConfigDto::decode(std::get<std::string>(record));
  require(std::holds_alternative<ConfigDto>(recordAgain), "record decoding");
  require(sameRecord(std::get<ConfigDto>(recordAgain), std::get<ConfigDto>(dto)),
          "record round trip");

  std::variant<DeviceConfig, CodecError> config = std::get<ConfigDto>(dto).toConfig();
  if (const auto* error = std::get_if<CodecError>(&config)) {
    require(!error->description().empty(), "codec error description");
    return;
  }
  const DeviceConfig& read = std::get<DeviceConfig>(config);
  checkLimits(read);

  // Labels that came out of a JSON text are valid UTF-8, so writing cannot fail.
  std::variant<std::string, JsonEncodingError> written = ConfigDto::from(read).encode();
  require(std::holds_alternative<std::string>(written), "re-encoding");
  std::variant<ConfigDto, JsonDecodingError> again =
      ConfigDto::decode(std::get<std::string>(written));
  require(std::holds_alternative<ConfigDto>(again), "re-decoding");
  std::variant<DeviceConfig, CodecError> reread = std::get<ConfigDto>(again).toConfig();
  require(std::holds_alternative<DeviceConfig>(reread), "re-reading");
  require(std::get<DeviceConfig>(reread) == read, "round trip");
}

void readSuite(std::string_view text) {
  const moxell::defaults::SuiteEntries entries = moxell::defaults::SuiteFile::parse(text);
  const auto rendered = moxell::defaults::SuiteFile::render(entries);
  require(rendered.has_value(), "suite rendering");
  require(moxell::defaults::SuiteFile::parse(*rendered) == entries, "suite round trip");
  for (const auto& [key, value] : entries) readConfiguration(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  readConfiguration(text);
  readSuite(text);
  return 0;
}
