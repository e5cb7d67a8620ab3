/*
 * Pins how DeviceId compares texts: canonically equivalent spellings are equal and hash alike,
 * while letter case and trailing spaces count.
 */
#include "core/support/DeviceId.h"

#include <gtest/gtest.h>

#include <string>
#include <unordered_map>

namespace moxell {
namespace {

struct IdCase {
  const char* name;
  const char* a;
  const char* b;
  bool equal;
};

constexpr IdCase kIdCases[] = {
    {"same text", "7A1C2E00-0000-4000-8000-00000000BEEF", "7A1C2E00-0000-4000-8000-00000000BEEF",
     true},
    {"letter case differs", "7a1c2e00-0000-4000-8000-00000000beef",
     "7A1C2E00-0000-4000-8000-00000000BEEF", false},
    {"one character more", "dev-1", "dev-1 ", false},
    // e with a combining acute accent against the precomposed letter: canonically equivalent.
    {"canonically equivalent", "caf\u00e9", "cafe\u0301", true},
    {"empty texts", "", "", true},
};

TEST(DeviceIdTest, EqualityAndHashFollowTextEquality) {
  for (const IdCase& c : kIdCases) {
    SCOPED_TRACE(c.name);
    const DeviceId a{std::string(c.a)};
    const DeviceId b{std::string(c.b)};
    EXPECT_EQ(a == b, c.equal);
    // Unequal ids may share a hash by chance, so only equal ones are checked; a differing hash
    // would break lookup in unordered containers.
    if (c.equal) {
      EXPECT_EQ(std::hash<DeviceId>{}(a), std::hash<DeviceId>{}(b));
    }
  }
}

TEST(DeviceIdTest, EqualIdsFindTheSameDictionaryEntry) {
  std::unordered_map<DeviceId, int> table;
  // Stored with the combining accent and found below by the precomposed letter. The capitals form
  // a second entry, and the mixed-case spelling matches neither.
  table[DeviceId("cafe\u0301")] = 1;
  table[DeviceId("CAF\u00c9")] = 2;
  EXPECT_EQ(table.size(), 2u);
  EXPECT_EQ(table.at(DeviceId("caf\u00e9")), 1);
  EXPECT_EQ(table.count(DeviceId("Caf\u00e9")), 0u);
}

TEST(DeviceIdTest, KeepsItsTextUnchanged) {
  // Equivalence affects comparison only: the decomposed text is returned as given, not normalized.
  EXPECT_EQ(DeviceId("cafe\u0301").value(), "cafe\u0301");
}

}  // namespace
}  // namespace moxell
