/*
 * Holds the fixed properties of each model and recognises a model from its raw text or an
 * advertised name. Short texts come from a table indexed by the enum value. Label lists are local
 * statics, built on first use and handed out by reference, so callers share one list per layout.
 * channels() and channelCount() are separate switches that must agree, because DeviceConfig checks
 * its lists against the count.
 */
#include "protocol/DeviceModel.h"

#include <array>

#include "platform/text/Text.h"

namespace moxell {
namespace {

struct ModelRow {
  std::string_view raw;
  std::string_view reference;
  std::string_view ground;
  std::string_view capName;
};

// Rows must follow the order of DeviceModel::Kind, since row() indexes by the enum value.
constexpr std::array<ModelRow, 5> kModels{{
    {"ZENTA", "Fpz", "Fpz", "Moxell ZENTA"},
    {"PIKO", "Fp1", "Fp2", "Moxell CAP"},
    {"TERZO", "Fp1", "Fp2", "Moxell CAP"},
    {"GRANDO", "Fp1", "Fp2", "Moxell CAP"},
    {"VARIO", "Fp1", "Fp2", "Moxell CAP"},
}};

// The order also settles ambiguous advertised names: one containing both "PIKO" and "VARIO" gives
// piko.
constexpr std::array<DeviceModel, 5> kAllModels{DeviceModel::zenta, DeviceModel::piko,
                                                DeviceModel::terzo, DeviceModel::grando,
                                                DeviceModel::vario};

const ModelRow& row(DeviceModel m) { return kModels[static_cast<std::size_t>(m.kind())]; }

const std::vector<std::string>& zentaChannels() {
  static const std::vector<std::string> labels{"O1", "O2", "Fp2", "Fp1"};
  return labels;
}

const std::vector<std::string>& pikoChannels() {
  static const std::vector<std::string> labels{"F3", "F4", "C3", "C4", "P3", "P4", "O1", "O2"};
  return labels;
}

// Position is meaning here: gain, bias and active flags are matched to labels by index, so
// reordering would attach them to other electrodes.
const std::vector<std::string>& terzoChannels() {
  static const std::vector<std::string> labels{"P8", "O2", "P4", "C4", "F8", "F4", "Oz", "Cz",
                                               "Fz", "Pz", "F3", "O1", "P7", "C3", "P3", "F7"};
  return labels;
}

const std::vector<std::string>& grandoChannels() {
  static const std::vector<std::string> labels = [] {
    // The first 16 channels are a copy of the terzo list, so a change there also changes grando.
    // The labels added below take channels 16 (T8) to 31 (PO3).
    std::vector<std::string> all = terzoChannels();
    for (const char* l : {"T8", "FC6", "CP6", "CP2", "PO4", "FC2", "AF4", "POz", "AFz", "AF3",
                          "FC1", "FC5", "T7", "CP1", "CP5", "PO3"}) {
      all.emplace_back(l);
    }
    return all;
  }();
  return labels;
}

}  // namespace

std::span<const DeviceModel> DeviceModel::allCases() { return kAllModels; }

std::optional<DeviceModel> DeviceModel::fromRawValue(std::string_view raw) {
  for (DeviceModel m : kAllModels) {
    if (row(m).raw == raw) return m;
  }
  return std::nullopt;
}

std::string_view DeviceModel::rawValue() const { return row(*this).raw; }

std::optional<DeviceModel> DeviceModel::fromAdvertisedName(std::string_view name) {
  // The space is part of the marker: "MX PIKO" gives piko, while "MX-PIKO" and plain "PIKO" give
  // nothing.
  if (!text::containsCharacters(name, "MX ")) return std::nullopt;
  for (DeviceModel m : kAllModels) {
    if (text::containsCharacters(name, m.rawValue())) return m;
  }
  return std::nullopt;
}

const std::vector<std::string>& DeviceModel::channels() const {
  switch (kind_) {
    case Kind::zenta:
      return zentaChannels();
    // vario shares piko's list, so both return a reference to the same object.
    case Kind::piko:
    case Kind::vario:
      return pikoChannels();
    case Kind::terzo:
      return terzoChannels();
    case Kind::grando:
      return grandoChannels();
  }
  return pikoChannels();
}

// Written as constants, so asking for the count builds no label list. Each number must equal the
// size of the matching list, or defaultConfig() would fail the constructor's length check.
std::int64_t DeviceModel::channelCount() const {
  switch (kind_) {
    case Kind::zenta:
      return 4;
    case Kind::piko:
    case Kind::vario:
      return 8;
    case Kind::terzo:
      return 16;
    case Kind::grando:
      return 32;
  }
  return 0;
}

std::string_view DeviceModel::reference() const { return row(*this).reference; }
std::string_view DeviceModel::ground() const { return row(*this).ground; }
std::string_view DeviceModel::capName() const { return row(*this).capName; }
// Reads the same field as rawValue(), so the two cannot drift apart.
std::string_view DeviceModel::template_() const { return row(*this).raw; }

}  // namespace moxell
