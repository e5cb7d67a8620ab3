/*
 * Checks the two output modes: their order, their raw texts and codes in both directions, and that
 * texts close to a raw value are refused.
 */
#include "protocol/OutputMode.h"

#include <gtest/gtest.h>

#include <unordered_set>

namespace moxell {
namespace {

TEST(OutputModeTest, CasesInDeclarationOrderWithRawValueAndCode) {
  const auto all = OutputMode::allCases();
  // Ends the test before all[1] is read if a mode is missing.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0], OutputMode::normal);
  EXPECT_EQ(all[1], OutputMode::testSignal);
  EXPECT_EQ(OutputMode::normal.rawValue(), "NORMAL");
  EXPECT_EQ(OutputMode::testSignal.rawValue(), "TEST_SIGNAL");
  EXPECT_EQ(OutputMode::normal.code(), 0);
  EXPECT_EQ(OutputMode::testSignal.code(), 1);
  EXPECT_EQ(OutputMode::fromRawValue("NORMAL"), OutputMode::normal);
  EXPECT_EQ(OutputMode::fromRawValue("TEST_SIGNAL"), OutputMode::testSignal);
  // Needs a hash and an equality that keep the two modes distinct.
  EXPECT_EQ(std::unordered_set<OutputMode>(all.begin(), all.end()).size(), 2u);
}

// Matching ignores neither case nor spaces, and the underscore is required.
TEST(OutputModeTest, FromRawValueRejectsOtherTexts) {
  for (std::string_view text : {"normal", "TEST SIGNAL", "TESTSIGNAL", " NORMAL", ""}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(OutputMode::fromRawValue(text), std::nullopt);
  }
}

}  // namespace
}  // namespace moxell
