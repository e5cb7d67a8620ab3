/*
 * Checks the electrode table against known labels and coordinates, and the lookup that find does
 * on it. The table tests index electrodes() directly, turning the 1-based rows of the expectation
 * tables into 0-based indexes. The lookup tests go through find: one feeds it the table's own
 * labels in three spellings, the other a list of hits and near misses. Most comparisons rest on
 * Electrode's equality, so a change to that operator changes what these tests prove.
 */
#include "protocol/EegPositions.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text/Text.h"

namespace moxell {

// GoogleTest finds this function by argument-dependent lookup, so it must stay in Electrode's own
// namespace. Moved into the unnamed namespace below, it would no longer be found that way.
void PrintTo(const Electrode& e, std::ostream* os) {
  *os << "Electrode(\"" << e.channel() << "\", " << e.x() << ", " << e.y() << ", " << e.z() << ")";
}

namespace {

struct CheckRow {
  std::size_t row;  // 1-based, as the table is documented
  Electrode expected;
};

// Rows of the published montage and of the chest leads that pin down order and coordinates.
const CheckRow kCheckRows[] = {
    {1, Electrode("LPA", -86.0761f, -19.9897f, -47.986f)},
    {2, Electrode("RPA", 85.7939f, -20.0093f, -48.031f)},
    {3, Electrode("Nz", 0.0083f, 86.811f, -39.983f)},
    {5, Electrode("Fpz", 0.1123f, 88.247f, -1.713f)},
    {23, Electrode("Fz", 0.3122f, 58.512f, 66.462f)},
    {45, Electrode("Cz", 0.4009f, -9.167f, 100.244f)},
    {67, Electrode("Pz", 0.3247f, -81.115f, 82.615f)},
    {85, Electrode("Oz", 0.1076f, -114.892f, 14.657f)},
    {339, Electrode("T3", -84.1611f, -16.0187f, -9.346f)},
    {343, Electrode("M1", -86.0761f, -44.9897f, -67.986f)},
    {346, Electrode("A2", 85.7939f, -25.0093f, -68.031f)},
    {347, Electrode("EKG1", 85.7939f, -25.0093f, -68.031f)},
    {348, Electrode("EKG2", 85.7939f, -26.0093f, -68.031f)},
    {349, Electrode("EKG3", 85.7939f, -27.0093f, -68.031f)},
    {350, Electrode("EKG4", 85.7939f, -28.0093f, -68.031f)},
    {351, Electrode("EKG5", 85.7939f, -29.0093f, -68.031f)},
};

TEST(EegPositionsTest, CheckRowsHoldTheirLabelsAndCoordinates) {
  const std::vector<Electrode>& table = EegPositions::electrodes();
  // The last row checked is 351, so a shorter table has to stop the test here, before the indexing
  // below runs past its end.
  ASSERT_EQ(table.size(), 351u);
  for (const CheckRow& c : kCheckRows) {
    SCOPED_TRACE(c.row);
    // Row 347 is index 346. Rows 346 and 347 hold the same coordinates, so there the label alone
    // shows that the two are not swapped.
    EXPECT_EQ(table[c.row - 1], c.expected);
  }
}

struct LabelRun {
  std::size_t firstRow;  // 1-based
  std::vector<std::string_view> labels;
};

// Landmarks of the montage's order: the fiducials, the start and end of the 10-10 block, the
// closing alias rows, the chest leads.
const LabelRun kLabelRuns[] = {
    {1, {"LPA", "RPA", "Nz", "Fp1", "Fpz", "Fp2", "AF9", "AF7", "AF5", "AF3", "AF1", "AFz", "AF2",
         "AF4", "AF6", "AF8", "AF10", "F9", "F7"}},
    {84, {"O1", "Oz", "O2", "I1", "Iz", "I2"}},
    {339, {"T3", "T5", "T4", "T6", "M1", "M2", "A1", "A2", "EKG1", "EKG2", "EKG3", "EKG4", "EKG5"}},
};

TEST(EegPositionsTest, RowsFollowTheMontageOrderThenTheChestLeads) {
  const std::vector<Electrode>& table = EegPositions::electrodes();
  ASSERT_EQ(table.size(), 351u);
  for (const LabelRun& run : kLabelRuns) {
    for (std::size_t i = 0; i < run.labels.size(); ++i) {
      SCOPED_TRACE(run.firstRow + i);
      // The run from row 84 covers rows 84 to 89; the 13 labels from row 339 end exactly at row
      // 351, the last one.
      EXPECT_EQ(table[run.firstRow - 1 + i].channel(), run.labels[i]);
    }
  }
}

TEST(EegPositionsTest, ElectrodesIsOneSharedTable) {
  // Compares addresses, not contents: two equal tables at different addresses would fail.
  EXPECT_EQ(&EegPositions::electrodes(), &EegPositions::electrodes());
}

// Every row must be reachable under its own label and under its label in either case; a row that
// another row with the same (case-folded) key shadowed would fail here.
TEST(EegPositionsTest, EveryRowIsFoundByItsLabelInAnyCase) {
  for (const Electrode& e : EegPositions::electrodes()) {
    SCOPED_TRACE(e.channel());
    EXPECT_EQ(EegPositions::find(e.channel()), e);
    EXPECT_EQ(EegPositions::find(text::uppercased(e.channel())), e);
    EXPECT_EQ(EegPositions::find(text::lowercased(e.channel())), e);
  }
}

struct FindCase {
  const char* what;
  std::string_view label;
  std::optional<Electrode> expected;
};

// These constants must stay above kFindCases, which copies them, because such objects are
// initialised from top to bottom within a source file.
const Electrode kCz("Cz", 0.4009f, -9.167f, 100.244f);
const Electrode kFpz("Fpz", 0.1123f, 88.247f, -1.713f);
const Electrode kEkg3("EKG3", 85.7939f, -27.0093f, -68.031f);

const FindCase kFindCases[] = {
    {"as spelled", "Cz", kCz},
    {"all capitals keeps the table's spelling", "CZ", kCz},
    {"all lower case keeps the table's spelling", "cz", kCz},
    {"Fpz", "Fpz", kFpz},
    {"FPZ", "FPZ", kFpz},
    {"chest lead", "EKG3", kEkg3},
    // U+212A KELVIN SIGN is canonically equivalent to K.
    {"canonically equivalent spelling", "E\u212AG3", kEkg3},
    {"10-05 label in other case", "aff1H", Electrode("AFF1h", -11.4357f, 70.7561f, 50.348f)},
    {"not in the table", "Xy9", std::nullopt},
    {"empty", "", std::nullopt},
    {"leading space", " Cz", std::nullopt},
    {"trailing space", "Cz ", std::nullopt},
    {"label prefix", "C", std::nullopt},
    {"invalid UTF-8", "Cz\xC3", std::nullopt},
};

TEST(EegPositionsTest, FindMatchesExactlyThenWithoutRegardToCase) {
  for (const FindCase& c : kFindCases) {
    SCOPED_TRACE(c.what);
    const std::optional<Electrode> found = EegPositions::find(c.label);
    // Two empty optionals compare equal, so this line covers the misses as well as the hits.
    EXPECT_EQ(found, c.expected);
    if (found && c.expected) {
      // Electrode equality accepts canonically equivalent labels, so the label is compared once
      // more by itself: the query with the Kelvin sign must come back as the plain EKG3.
      EXPECT_EQ(found->channel(), c.expected->channel());
    }
  }
}

}  // namespace
}  // namespace moxell
