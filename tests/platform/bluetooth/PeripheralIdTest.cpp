/*
 * Checks the text form of a peripheral identifier: parsing accepts either letter case, writing
 * gives upper case, and anything but the full hyphenated form yields no value.
 */
#include "platform/bluetooth/PeripheralId.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace moxell::bluetooth {
namespace {

TEST(PeripheralIdTest, ParsesEitherCaseAndWritesUpperCase) {
  const std::optional<PeripheralId> id = PeripheralId::fromString("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->toString(), "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0");
  EXPECT_EQ(id, PeripheralId::fromString("0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0"));
  // The bytes stand in the order of the text, two digits each: "0f1e2d3c" becomes 0F 1E 2D 3C,
  // with no group reversed.
  EXPECT_EQ(id->bytes(), (PeripheralId::Bytes{0x0F, 0x1E, 0x2D, 0x3C, 0x4B, 0x5A, 0x69, 0x78, 0x87, 0x96, 0xA5,
                                              0xB4, 0xC3, 0xD2, 0xE1, 0xF0}));
}

TEST(PeripheralIdTest, OnlyTheFullFormNamesAPeripheral) {
  // Includes short forms, the right digits without hyphens, one digit too few, and a full-length
  // text whose last character is not hexadecimal.
  constexpr std::string_view kNotAnId[] = {
      "", "2A19", "00002A19", "0F1E2D3C4B5A69788796A5B4C3D2E1F0", "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F",
      "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1FZ", "not a peripheral"};
  for (std::string_view text : kNotAnId) {
    SCOPED_TRACE(text);
    EXPECT_EQ(PeripheralId::fromString(text), std::nullopt);
  }
}

}  // namespace
}  // namespace moxell::bluetooth
