/*
 * Checks how UUID text is read and written back. Short forms of four or eight digits must equal
 * the full form on the base UUID, letter case must not matter on input, and malformed text must
 * give no value instead of ending the program. The last test relies on that equality to check
 * hashing and ordering.
 */
#include "platform/bluetooth/Uuid.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>
#include <unordered_set>

namespace moxell::bluetooth {
namespace {

constexpr std::string_view kBatteryLevel = "00002A19-0000-1000-8000-00805F9B34FB";
constexpr std::string_view kTimeSync = "C12B39E4-7D6F-457F-A78A-FC9FC880240C";

TEST(UuidTest, ShortFormsStandForTheirFormOnTheBaseUuid) {
  const std::optional<Uuid> full = Uuid::fromString(kBatteryLevel);
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(Uuid::fromString("2A19"), full);
  EXPECT_EQ(Uuid::fromString("2a19"), full);
  EXPECT_EQ(Uuid::fromString("00002A19"), full);
  EXPECT_EQ(Uuid::fromShort(0x2A19), full);
  // Eight digits fill the first group completely, whereas four digits such as 2A19 are padded to
  // 00002A19.
  EXPECT_EQ(Uuid::fromString("12345678")->toString(), "12345678-0000-1000-8000-00805F9B34FB");
}

TEST(UuidTest, TextIsTheFullUpperCaseFormWhateverTheInputCase) {
  const std::optional<Uuid> lower = Uuid::fromString("c12b39e4-7d6f-457f-a78a-fc9fc880240c");
  ASSERT_TRUE(lower.has_value());
  EXPECT_EQ(lower->toString(), kTimeSync);
  EXPECT_EQ(lower, Uuid::fromString(kTimeSync));
  EXPECT_EQ(Uuid::fromString("2a19")->toString(), kBatteryLevel);
  // Bytes stand in reading order: the first digit pair, C1, is byte 0, and no group is
  // byte-swapped.
  EXPECT_EQ(lower->bytes(), (Uuid::Bytes{0xC1, 0x2B, 0x39, 0xE4, 0x7D, 0x6F, 0x45, 0x7F, 0xA7, 0x8A, 0xFC, 0x9F,
                                         0xC8, 0x80, 0x24, 0x0C}));
}

TEST(UuidTest, MalformedTextIsNoUuidAndNeverAborts) {
  constexpr std::string_view kMalformed[] = {
      "",
      "2A1",                                     // three digits
      "2A190",                                   // five digits
      " 2A19",                                   // surrounding space
      "2A1G",                                    // not a hexadecimal digit
      "{C12B39E4-7D6F-457F-A78A-FC9FC880240C}",  // braces
      "C12B39E47D6F457FA78AFC9FC880240C",        // 32 digits without hyphens
      "C12B39E4-7D6F-457F-A78A-FC9FC880240",     // one digit short
      "C12B39E4-7D6F-457FA-78A-FC9FC880240C",    // hyphen one place off
      "C12B39E4+7D6F-457F-A78A-FC9FC880240C",    // other separator
      "C12B39E4-7D6F-457F-A78A-FC9FC880240X",    // last digit invalid
  };
  for (std::string_view text : kMalformed) {
    SCOPED_TRACE(text);
    EXPECT_EQ(Uuid::fromString(text), std::nullopt);
  }
}

TEST(UuidTest, EqualUuidsHashAlikeAndDistinctOnesStayApart) {
  std::unordered_set<Uuid> set;
  set.insert(*Uuid::fromString("2A19"));
  set.insert(*Uuid::fromString(kBatteryLevel));
  set.insert(*Uuid::fromString(kTimeSync));
  set.insert(*Uuid::fromString("2A1A"));
  // Four inserts leave three elements, because 2A19 and the full battery level text name the same
  // UUID and must hash alike.
  EXPECT_EQ(set.size(), 3u);
  EXPECT_TRUE(set.contains(*Uuid::fromString("00002a19-0000-1000-8000-00805f9b34fb")));
  // The two differ only in the fourth byte, 0x19 against 0x1A.
  EXPECT_LT(*Uuid::fromString("2A19"), *Uuid::fromString("2A1A"));
}

}  // namespace
}  // namespace moxell::bluetooth
