/*
 * Checks Electrode's equality operator with pairs that differ in one respect at a time, so a
 * failing case names the part of the comparison that broke.
 */
#include "protocol/Electrode.h"

#include <gtest/gtest.h>

#include <limits>

namespace moxell {
namespace {

struct EqualityCase {
  const char* what;
  Electrode a;
  Electrode b;
  bool equal;
};

// A NaN compares unequal even to itself, so an electrode with a NaN coordinate is not equal to an
// identical one; a bytewise comparison would get this case wrong, and the negative zero case too.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

const EqualityCase kEqualityCases[] = {
    {"same label and position", Electrode("Cz", 0.4009f, -9.167f, 100.244f),
     Electrode("Cz", 0.4009f, -9.167f, 100.244f), true},
    // Precomposed U+00C5 against A followed by U+030A: canonically equivalent labels.
    {"canonically equivalent labels", Electrode("\u00C51", 1.0f, 2.0f, 3.0f),
     Electrode("A\u030A1", 1.0f, 2.0f, 3.0f), true},
    {"labels differing in case", Electrode("Cz", 0.4009f, -9.167f, 100.244f),
     Electrode("CZ", 0.4009f, -9.167f, 100.244f), false},
    {"x differs", Electrode("Cz", 0.4009f, -9.167f, 100.244f), Electrode("Cz", 0.4010f, -9.167f, 100.244f), false},
    {"y differs", Electrode("Cz", 0.4009f, -9.167f, 100.244f), Electrode("Cz", 0.4009f, -9.168f, 100.244f), false},
    {"z differs", Electrode("Cz", 0.4009f, -9.167f, 100.244f), Electrode("Cz", 0.4009f, -9.167f, 100.245f), false},
    {"zero and negative zero are equal numbers", Electrode("Nz", 0.0f, 1.0f, 2.0f),
     Electrode("Nz", -0.0f, 1.0f, 2.0f), true},
    {"NaN equals nothing", Electrode("Nz", kNaN, 1.0f, 2.0f), Electrode("Nz", kNaN, 1.0f, 2.0f), false},
};

TEST(ElectrodeTest, EqualWhenLabelsAreCanonicallyEqualAndCoordinatesAreEqualNumbers) {
  for (const EqualityCase& c : kEqualityCases) {
    SCOPED_TRACE(c.what);
    // Compares the operator's result with a flag instead of using EXPECT_EQ on the electrodes, so
    // that unequal pairs fit in the same table.
    EXPECT_EQ(c.a == c.b, c.equal);
    // The swapped order shows that equality is symmetric.
    EXPECT_EQ(c.b == c.a, c.equal);
  }
}

}  // namespace
}  // namespace moxell
