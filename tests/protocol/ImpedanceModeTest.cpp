/*
 * Checks the impedance modes as a closed set: their order, their raw texts, their numeric codes
 * and whether they count as active. The codes matter beyond this type, as PacketCodecTest expects
 * them as the first byte of an encoded configuration.
 */
#include "protocol/ImpedanceMode.h"

#include <gtest/gtest.h>

#include <unordered_set>
#include <vector>

namespace moxell {
namespace {

TEST(ImpedanceModeTest, CasesInDeclarationOrderWithRawValueCodeAndActivity) {
  struct Row {
    ImpedanceMode mode;
    std::string_view raw;
    std::uint8_t code;
    bool active;
  };
  const Row rows[] = {
      {ImpedanceMode::off, "OFF", 0, false},
      {ImpedanceMode::hz7_8, "HZ_7_8", 1, true},
      {ImpedanceMode::hz31_2, "HZ_31_2", 2, true},
      {ImpedanceMode::drDiv4, "DR_DIV4", 3, true},
  };
  const auto all = ImpedanceMode::allCases();
  // Stops on a size mismatch, because the loop indexes both sequences with the same i.
  ASSERT_EQ(all.size(), std::size(rows));
  for (std::size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(rows[i].raw);
    EXPECT_EQ(all[i], rows[i].mode);
    EXPECT_EQ(rows[i].mode.rawValue(), rows[i].raw);
    EXPECT_EQ(ImpedanceMode::fromRawValue(rows[i].raw), rows[i].mode);
    EXPECT_EQ(rows[i].mode.code(), rows[i].code);
    EXPECT_EQ(rows[i].mode.active(), rows[i].active);
  }
  // Four entries remain in the set only if hashing and equality keep the modes apart.
  EXPECT_EQ(std::unordered_set<ImpedanceMode>(all.begin(), all.end()).size(), 4u);
}

// The match is exact: case, a trailing space or a moved underscore is enough to give no mode.
TEST(ImpedanceModeTest, FromRawValueRejectsOtherTexts) {
  for (std::string_view text : {"off", "Off", "HZ_7.8", "HZ_7_8 ", "DR_DIV_4", ""}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ImpedanceMode::fromRawValue(text), std::nullopt);
  }
}

}  // namespace
}  // namespace moxell
