/*
 * Checks the fixed properties of the DeviceModel values and the two lookups that turn text into a
 * model. A table supplies the expected texts, counts and electrode names, while the channel labels
 * are spelled out in a test of their own because their order matters. fromRawValue accepts the
 * exact raw text, whereas fromAdvertisedName searches inside a longer name.
 */
#include "protocol/DeviceModel.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace moxell {
namespace {

struct ModelRow {
  DeviceModel model;
  std::string_view raw;
  std::int64_t channelCount;
  std::string_view reference;
  std::string_view ground;
  std::string_view capName;
};

constexpr ModelRow kModels[] = {
    {DeviceModel::zenta, "ZENTA", 4, "Fpz", "Fpz", "Moxell ZENTA"},
    {DeviceModel::piko, "PIKO", 8, "Fp1", "Fp2", "Moxell CAP"},
    {DeviceModel::terzo, "TERZO", 16, "Fp1", "Fp2", "Moxell CAP"},
    {DeviceModel::grando, "GRANDO", 32, "Fp1", "Fp2", "Moxell CAP"},
    {DeviceModel::vario, "VARIO", 8, "Fp1", "Fp2", "Moxell CAP"},
};

TEST(DeviceModelTest, TableOfEachModel) {
  for (const ModelRow& row : kModels) {
    SCOPED_TRACE(row.raw);
    EXPECT_EQ(row.model.rawValue(), row.raw);
    // template_ must return the same text as rawValue, so both are compared with the same column.
    EXPECT_EQ(row.model.template_(), row.raw);
    EXPECT_EQ(row.model.channelCount(), row.channelCount);
    EXPECT_EQ(static_cast<std::int64_t>(row.model.channels().size()), row.channelCount);
    EXPECT_EQ(row.model.reference(), row.reference);
    EXPECT_EQ(row.model.ground(), row.ground);
    EXPECT_EQ(row.model.capName(), row.capName);
    EXPECT_EQ(DeviceModel::fromRawValue(row.raw), row.model);
  }
}

TEST(DeviceModelTest, AllCasesInDeclarationOrder) {
  // This order also decides which model wins when an advertised name contains more than one model
  // word.
  const std::vector<DeviceModel> expected{DeviceModel::zenta, DeviceModel::piko,
                                          DeviceModel::terzo, DeviceModel::grando,
                                          DeviceModel::vario};
  const auto all = DeviceModel::allCases();
  EXPECT_EQ(std::vector<DeviceModel>(all.begin(), all.end()), expected);
}

TEST(DeviceModelTest, ChannelLabelsInChannelOrder) {
  const std::vector<std::string> terzo{"P8", "O2", "P4", "C4", "F8", "F4", "Oz", "Cz",
                                       "Fz", "Pz", "F3", "O1", "P7", "C3", "P3", "F7"};
  // The 32 grando labels begin with the 16 of terzo in the same order, so index 0 to 15 names the
  // same electrode on both.
  std::vector<std::string> grando = terzo;
  for (const char* label : {"T8", "FC6", "CP6", "CP2", "PO4", "FC2", "AF4", "POz", "AFz", "AF3",
                            "FC1", "FC5", "T7", "CP1", "CP5", "PO3"}) {
    grando.emplace_back(label);
  }
  const std::vector<std::string> piko{"F3", "F4", "C3", "C4", "P3", "P4", "O1", "O2"};
  EXPECT_EQ(DeviceModel::zenta.channels(), (std::vector<std::string>{"O1", "O2", "Fp2", "Fp1"}));
  EXPECT_EQ(DeviceModel::piko.channels(), piko);
  // Vario and piko share one label list, so labels alone cannot tell these two models apart.
  EXPECT_EQ(DeviceModel::vario.channels(), piko);
  EXPECT_EQ(DeviceModel::terzo.channels(), terzo);
  EXPECT_EQ(DeviceModel::grando.channels(), grando);
}

TEST(DeviceModelTest, FromRawValueIsExact) {
  // Wrong case, outer spaces, a revision's raw text and an advertised name are all refused;
  // nothing is trimmed or searched.
  for (std::string_view text : {"zenta", "Piko", "ZENTA ", " GRANDO", "", "ZENTA_V2", "MX PIKO"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(DeviceModel::fromRawValue(text), std::nullopt);
  }
}

TEST(DeviceModelTest, FromAdvertisedName) {
  struct Case {
    std::string_view name;
    std::optional<DeviceModel> expected;
  };
  // A match needs "MX " with its space and a model word, in either order. "MX VARIO TERZO" gives
  // terzo because terzo is declared before vario. Matching goes by whole characters: in the row
  // ending in an accented A, a byte search would still find ZENTA, but the last character is no
  // longer a plain A.
  const Case cases[] = {
      {"MX PIKO 0042", DeviceModel::piko},
      {"mx piko 0042", std::nullopt},                // case-sensitive
      {"MXPIKO 0042", std::nullopt},                 // no space after MX
      {"MX VARIO TERZO", DeviceModel::terzo},        // declaration order, not position
      {"GRANDO-7 MX ", DeviceModel::grando},         // model word before "MX "
      {"MX 1234", std::nullopt},                     // no model word
      {"PIKO", std::nullopt},                        // no "MX "
      {"", std::nullopt},
      {"MX\u0301 PIKO", std::nullopt},               // the accent joins X's character
      {"MX ZENTA\u0301", std::nullopt},              // ...and the last A's
      {"Moxell MX ZENTA", DeviceModel::zenta},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DeviceModel::fromAdvertisedName(c.name), c.expected);
  }
}

TEST(DeviceModelTest, HashingDistinguishesCases) {
  const auto all = DeviceModel::allCases();
  const std::unordered_set<DeviceModel> set(all.begin(), all.end());
  // Five entries remain only if all models compare unequal, so a model lost to a faulty equality
  // would show here.
  EXPECT_EQ(set.size(), 5u);
  EXPECT_TRUE(set.contains(DeviceModel::vario));
  EXPECT_NE(DeviceModel::piko, DeviceModel::vario);
}

}  // namespace
}  // namespace moxell
