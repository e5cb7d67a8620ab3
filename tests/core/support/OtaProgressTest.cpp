/*
 * Checks the progress of a firmware update: the fraction derived from the byte counts, equality
 * between stages, and the printed form. Only the transferring stage carries counts, and the other
 * stages report a fraction of zero.
 */
#include "core/support/OtaProgress.h"

#include <gtest/gtest.h>

namespace moxell {
namespace {

TEST(OtaProgressTest, Fraction) {
  struct Case {
    const char* name;
    OtaProgress progress;
    float fraction;
  };
  // 50 of 200 gives 0.25, and a total of 0 gives 0 instead of a division by zero. Because done
  // also reports 0, completion has to be recognised by the stage, not by the fraction.
  const Case cases[] = {
      {"50 of 200", OtaProgress::transferring(50, 200), 0.25f},
      {"5 of 0", OtaProgress::transferring(5, 0), 0.0f},
      {"all sent", OtaProgress::transferring(200, 200), 1.0f},
      {"one third in float arithmetic", OtaProgress::transferring(1, 3), 1.0f / 3.0f},
      {"requesting", OtaProgress::requesting(), 0.0f},
      {"finalizing", OtaProgress::finalizing(), 0.0f},
      {"done is 0, not 1", OtaProgress::done(), 0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The comparison is exact, so 1 of 3 must be computed in float just as 1.0f / 3.0f is.
    EXPECT_EQ(c.progress.fraction(), c.fraction);
  }
}

TEST(OtaProgressTest, Equality) {
  struct Case {
    const char* name;
    OtaProgress a;
    OtaProgress b;
    bool equal;
  };
  // Transferring 0 of 0 and finalizing both have fraction 0 yet are unequal, so equality looks at
  // the stage and both counts.
  const Case cases[] = {
      {"1 of 2 vs 1 of 3", OtaProgress::transferring(1, 2), OtaProgress::transferring(1, 3), false},
      {"1 of 2 vs 2 of 2", OtaProgress::transferring(1, 2), OtaProgress::transferring(2, 2), false},
      {"1 of 2 twice", OtaProgress::transferring(1, 2), OtaProgress::transferring(1, 2), true},
      {"requesting twice", OtaProgress::requesting(), OtaProgress::requesting(), true},
      {"requesting vs done", OtaProgress::requesting(), OtaProgress::done(), false},
      {"0 of 0 vs finalizing", OtaProgress::transferring(0, 0), OtaProgress::finalizing(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.a == c.b, c.equal);
  }
  EXPECT_EQ(OtaProgress::transferring(7, 9).description(), "transferring(sentBytes: 7, totalBytes: 9)");
  EXPECT_EQ(OtaProgress::done().description(), "done");
  EXPECT_EQ(OtaProgress::transferring(7, 9).sentBytes(), 7);
  EXPECT_EQ(OtaProgress::transferring(7, 9).totalBytes(), 9);
}

}  // namespace
}  // namespace moxell
