/*
 * Pins the version text, which must change together with it.
 */
#include "core/support/MoxellKitInfo.h"

#include <gtest/gtest.h>

namespace moxell {
namespace {

TEST(MoxellKitInfoTest, Version) { EXPECT_EQ(MoxellKitInfo::version, "1.0.0"); }

}  // namespace
}  // namespace moxell
