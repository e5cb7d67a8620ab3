#include "protocol/EegPositions.h"

#include <string>
#include <unordered_map>

#include "platform/text/Text.h"

namespace moxell::EegPositions {
namespace {

// Chest leads placed behind the right mastoid so that an ECG channel has a position: EKG1 sits
// exactly on A2, each next one 1 mm further back.
constexpr std::array<detail::MontagePosition, 5> kChestLeads = {{
    {"EKG1", 85.7939f, -25.0093f, -68.031f},
    {"EKG2", 85.7939f, -26.0093f, -68.031f},
    {"EKG3", 85.7939f, -27.0093f, -68.031f},
    {"EKG4", 85.7939f, -28.0093f, -68.031f},
    {"EKG5", 85.7939f, -29.0093f, -68.031f},
}};

using RowIndex = std::unordered_map<std::string, std::size_t>;

// Keys are stored in NFC so that a lookup of any canonically equivalent spelling finds them;
// emplace keeps the first row for a key.
RowIndex buildIndex(bool lowercase) {
  const std::vector<Electrode>& rows = electrodes();
  RowIndex index;
  index.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::string& label = rows[i].channel();
    index.emplace(text::nfc(lowercase ? text::lowercased(label) : label), i);
  }
  return index;
}

const RowIndex& electrodesByLabel() {
  static const RowIndex index = buildIndex(false);
  return index;
}

const RowIndex& electrodesByLowercasedLabel() {
  static const RowIndex index = buildIndex(true);
  return index;
}

}  // namespace

const std::vector<Electrode>& electrodes() {
  static const std::vector<Electrode> table = [] {
    std::vector<Electrode> rows;
    rows.reserve(detail::kStandard1005Positions.size() + kChestLeads.size());
    for (const auto& p : detail::kStandard1005Positions) {
      rows.emplace_back(std::string(p.label), p.x, p.y, p.z);
    }
    for (const auto& p : kChestLeads) rows.emplace_back(std::string(p.label), p.x, p.y, p.z);
    return rows;
  }();
  return table;
}

std::optional<Electrode> find(std::string_view label) {
  const std::vector<Electrode>& rows = electrodes();
  const RowIndex& exact = electrodesByLabel();
  if (const auto it = exact.find(text::nfc(label)); it != exact.end()) return rows[it->second];
  const RowIndex& folded = electrodesByLowercasedLabel();
  if (const auto it = folded.find(text::nfc(text::lowercased(label))); it != folded.end()) {
    return rows[it->second];
  }
  return std::nullopt;
}

}  // namespace moxell::EegPositions
