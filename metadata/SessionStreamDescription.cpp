/*
 * Builds one stream description by taking local copies of the session's configuration, device
 * information and hardware revision, then deriving everything else from those copies, the fixed
 * electrode constants and the arguments. Per-channel data takes two routes: the montage receives
 * full arrays covering every configured channel, while the vendor block gets lists reduced to the
 * active ones. The montage is moved into the vendor block, which is moved into the returned
 * record, so the pieces have to be built in that order.
 */
#include "metadata/SessionStreamDescription.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "core/support/MoxellKitInfo.h"
#include "metadata/CapMetadata.h"
#include "metadata/MontageTemplate.h"
#include "metadata/MoxellMetadata.h"
#include "platform/text/Text.h"
#include "protocol/AdcPrecisionBits.h"
#include "protocol/Electrodes.h"

namespace moxell {

namespace {

// Trimming yields a view into the text held by `s`, so the result is copied into its own string
// before returning. For example, "  1.2 " gives "1.2", while "   " gives an absent value rather
// than an empty text.
std::optional<std::string> trimmedOrNil(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  const std::string_view trimmed = text::trimControlsAndSpace(*s);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

StreamMetadata streamMetadata(const DeviceSession& session,
                              std::span<const ChannelMetadata> channels, OutputMode outputMode,
                              const OrderedMap<std::string>& software) {
  // Labels, gains, bias flags and rates below are all read from this one copy, so they agree with
  // each other even if the session is reconfigured meanwhile.
  const DeviceConfig config = session.currentConfig();
  const std::optional<DeviceInfo> info = session.info()->value();
  const DeviceModel model = session.model();
  const std::string templateText(model.template_());
  const std::string lower = text::lowercased(templateText);
  const std::string templateName = "template_" + lower;

  const bool testSignal = outputMode == OutputMode::testSignal;
  const bool impedance = config.impedanceMode().active();

  const std::vector<std::string>& labels = config.channels();
  // Each label's pin is its own position, inactive channels included: three labels give 0, 1, 2.
  std::vector<std::int64_t> pin(labels.size());
  for (std::size_t i = 0; i < pin.size(); ++i) pin[i] = static_cast<std::int64_t>(i);

  const DeviceHardware hardware = session.hardware();

  std::optional<std::string> serialNumber;
  std::optional<std::string> firmwareVersion;
  std::optional<std::string> hardwareVersion;
  if (info) {
    serialNumber = trimmedOrNil(info->serialNumber());
    firmwareVersion = trimmedOrNil(info->firmwareVersion());
    hardwareVersion = trimmedOrNil(info->hardwareVersion());
  }

  // An empty channel list has no location either, so the source stays absent.
  const bool anyLocation = std::ranges::any_of(
      channels, [](const ChannelMetadata& c) { return c.location().has_value(); });
  std::optional<std::string> locationSource;
  if (anyLocation) locationSource = std::string(Electrodes::locationSource);

  std::vector<std::string> biasChannels;
  std::vector<std::int64_t> gains;
  // Each index addresses labels, bias and gain alike and is not range-checked here. Gains get one
  // entry per active channel, bias names only the flagged ones, so the two lists need not line up:
  // active 0 and 2 with bias only on 2 give two gains and one name.
  for (const std::int64_t i : config.activeChannelIndices()) {
    const auto at = static_cast<std::size_t>(i);
    if (config.bias()[at]) biasChannels.push_back(labels[at]);
    gains.push_back(config.gain()[at]);
  }

  // Works on a copy because `software` is read-only; the kit's writes come last so that they win
  // over host entries with the same keys.
  OrderedMap<std::string> versions = software;
  versions.set(kitVersionKey, std::string(MoxellKitInfo::version));
  versions.set("contract", std::string(StreamMetadata::contractVersion));

  const std::vector<std::string> padChannels(Electrodes::padChannels.begin(),
                                             Electrodes::padChannels.end());
  MontageTemplate montage("Moxell", lower, templateName, labels, config.active(), pin,
                          config.bias(), config.gain(), std::string(model.reference()),
                          std::string(model.ground()), std::string(Electrodes::capManufacturer),
                          std::string(model.capName()), std::string(Electrodes::coupling),
                          std::string(Electrodes::material), padChannels, config.deviceSrate(),
                          impedance, testSignal);
  MoxellMetadata vendor(templateName, lower, std::move(montage), std::move(biasChannels),
                        std::move(gains));

  // The hardware filters are passed as a present but empty map, which compares unequal to an
  // absent one.
  return StreamMetadata(
      StreamMetadata::currentSchemaVersion, "device", std::string(Electrodes::manufacturer),
      templateText, std::string(hardware.rawValue()), std::move(serialNumber),
      std::move(firmwareVersion), std::move(hardwareVersion),
      static_cast<double>(config.deviceSrate()), std::string(model.reference()),
      std::string(model.ground()), StreamMetadata::HardwareFilters{},
      CapMetadata(std::string(Electrodes::capManufacturer), std::string(model.capName()),
                  std::string(Electrodes::labelScheme)),
      std::vector<ChannelMetadata>(channels.begin(), channels.end()), std::move(locationSource),
      testSignal, impedance, {}, std::move(vendor), false, adcPrecisionBits, std::move(versions));
}

}  // namespace moxell
