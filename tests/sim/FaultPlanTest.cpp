// FaultPlan: which fault decides an operation, counted from when each fault was added.

#include "sim/FaultPlan.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace moxell::sim {
namespace {

using Effect = FaultEffect<int>;

// The error code of the effect each operation gets, 0 for a late answer, -1 for none.
std::vector<int> outcomes(FaultPlan<int>& plan, const std::vector<std::pair<OperationKind, std::string>>& ops) {
  std::vector<int> out;
  for (const auto& [kind, target] : ops) {
    const std::optional<Effect> effect = plan.match(kind, target);
    out.push_back(!effect ? -1 : effect->error ? *effect->error : 0);
  }
  return out;
}

TEST(FaultPlan, FaultsCountTheirOwnMatchesAndTheFirstAddedDecides) {
  FaultPlan<int> plan;
  plan.add(Fault<int>::fail(FaultMatch::on(OperationKind::read, "A").at(2), 1));
  plan.add(Fault<int>::fail(FaultMatch::on(OperationKind::read).at(2).andLater(), 2));
  plan.add(Fault<int>::late(FaultMatch::nth(5), 100));
  EXPECT_EQ(outcomes(plan, {{OperationKind::read, "A"},    // A 1st, reads 1st, any 1st
                            {OperationKind::write, "A"},   // any 2nd
                            {OperationKind::read, "B"},    // reads 2nd
                            {OperationKind::read, "A"},    // A 2nd and reads 3rd: the first added
                            {OperationKind::write, "B"},   // any 5th
                            {OperationKind::read, "A"}}),  // A 3rd, reads 4th
            (std::vector<int>{-1, -1, 2, 1, 0, 2}));
}

TEST(FaultPlan, AFaultAddedLaterCountsFromThen) {
  FaultPlan<int> plan;
  EXPECT_EQ(plan.match(OperationKind::read, "A"), std::nullopt);
  plan.add(Fault<int>::fail(FaultMatch::nth(1), 7));
  EXPECT_EQ(outcomes(plan, {{OperationKind::disconnect, ""}, {OperationKind::read, "A"}}),
            (std::vector<int>{7, -1}));
}

}  // namespace
}  // namespace moxell::sim
