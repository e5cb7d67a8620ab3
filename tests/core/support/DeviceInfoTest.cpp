/*
 * Compares one fully filled device description with variants that each change a single text, and
 * expects equality only when nothing differs. Two further checks cover what the table leaves out:
 * texts that are the same to a reader but stored as different bytes, and values with no text at
 * all.
 */
#include "core/support/DeviceInfo.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace moxell {
namespace {

TEST(DeviceInfoTest, EqualityIsFieldByFieldWithTextEquality) {
  const DeviceInfo base{"Moxell", "6", "1.0", "2.3.1", "SN-1"};
  struct Case {
    const char* name;
    DeviceInfo other;
    bool equal;
  };
  const Case cases[] = {
      {"same texts", DeviceInfo{"Moxell", "6", "1.0", "2.3.1", "SN-1"}, true},
      {"serial absent", DeviceInfo{"Moxell", "6", "1.0", "2.3.1", std::nullopt}, false},
      {"firmware differs", DeviceInfo{"Moxell", "6", "1.0", "2.3.2", "SN-1"}, false},
      {"manufacturer in another case", DeviceInfo{"MOXELL", "6", "1.0", "2.3.1", "SN-1"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(base == c.other, c.equal);
  }
  // The left text holds U+00E9, the right one holds e followed by combining U+0301. Their bytes
  // differ but they are canonically equivalent, so a bytewise string comparison would fail here.
  EXPECT_EQ((DeviceInfo{"Caf\u00e9", std::nullopt, std::nullopt, std::nullopt, std::nullopt}),
            (DeviceInfo{"Cafe\u0301", std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ((DeviceInfo{std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt}),
            (DeviceInfo{std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
}

}  // namespace
}  // namespace moxell
