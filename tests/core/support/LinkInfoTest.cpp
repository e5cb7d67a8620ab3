/*
 * Checks that link figures compare one by one and can be changed individually. Both tests start
 * from the same constant link, in which only the MTU is known.
 */
#include "core/support/LinkInfo.h"

#include <gtest/gtest.h>

#include <optional>

namespace moxell {
namespace {

const LinkInfo kFreshLink{23, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                          std::nullopt};

TEST(LinkInfoTest, EqualityComparesEveryFigure) {
  struct Case {
    const char* name;
    LinkInfo other;
    bool equal;
  };
  // An absent figure differs from a present one, so a link that has learned its txPhy no longer
  // equals the fresh one.
  const Case cases[] = {
      {"same figures", LinkInfo{23, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                std::nullopt},
       true},
      {"txPhy present", LinkInfo{23, 2, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
       false},
      {"other mtu", LinkInfo{247, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                             std::nullopt},
       false},
      {"supervision time-out present",
       LinkInfo{23, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 400}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kFreshLink == c.other, c.equal);
  }
}

TEST(LinkInfoTest, FiguresAreWritable) {
  LinkInfo link = kFreshLink;
  link.setMtu(247);
  link.setTxPhy(2);
  // Zero is a real latency and must stay distinct from an absent one, which the expected value
  // below confirms.
  link.setLatency(0);
  EXPECT_EQ(link, (LinkInfo{247, 2, std::nullopt, std::nullopt, 0, std::nullopt}));
}

}  // namespace
}  // namespace moxell
