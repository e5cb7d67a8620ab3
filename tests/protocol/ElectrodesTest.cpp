/*
 * Checks the fixed description texts of the electrodes and the rule that picks a surface from a
 * channel label. Both tests walk a table of expected texts; the surface table mixes the two pad
 * labels in several cases with near misses that must fall back to pins.
 */
#include "protocol/Electrodes.h"

#include <gtest/gtest.h>

#include <string_view>

namespace moxell {
namespace {

struct Description {
  const char* name;
  std::string_view value;
  std::string_view expected;
};

constexpr Description kDescription[] = {
    {"manufacturer", Electrodes::manufacturer, "Tervanix"},
    {"coupling", Electrodes::coupling, "Dry"},
    {"material", Electrodes::material, "Gold-plated"},
    {"capManufacturer", Electrodes::capManufacturer, "Tervanix"},
    {"labelScheme", Electrodes::labelScheme, "10-05"},
    {"locationSource", Electrodes::locationSource, "standard_1005"},
    {"first pad channel", Electrodes::padChannels[0], "Fp1"},
    {"second pad channel", Electrodes::padChannels[1], "Fp2"},
};

TEST(ElectrodesTest, DescriptionTextsAreThoseOfTheCap) {
  // Fixes the count at compile time: a third pad channel would otherwise go unnoticed, since the
  // table above reads just the elements 0 and 1.
  static_assert(Electrodes::padChannels.size() == 2);
  for (const Description& d : kDescription) {
    SCOPED_TRACE(d.name);
    EXPECT_EQ(d.value, d.expected);
  }
}

struct SurfaceCase {
  std::string_view label;
  std::string_view expected;
};

// The whole label has to match: a missing digit, an extra digit, a leading letter or a space on
// either side each gives Pins, and so does the empty label.
constexpr SurfaceCase kSurfaceCases[] = {
    {"Fp1", "Pad"},  {"Fp2", "Pad"},   {"FP1", "Pad"},   {"fp1", "Pad"},  {"fP2", "Pad"},
    {"FP2", "Pad"},  {"Fpz", "Pins"},  {"Cz", "Pins"},   {"", "Pins"},    {" Fp1", "Pins"},
    {"Fp1 ", "Pins"}, {"Fp", "Pins"},  {"Fp12", "Pins"}, {"AFp1", "Pins"}, {"Fp3", "Pins"},
    // U+0130 lower-cases to "i" plus a combining dot, so it is not the Latin letter of any label.
    {"\u0130", "Pins"},
};

TEST(ElectrodesTest, SurfaceIsPadForThePadChannelsInAnyCaseElsePins) {
  for (const SurfaceCase& c : kSurfaceCases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(Electrodes::surface(c.label), c.expected);
  }
}

}  // namespace
}  // namespace moxell
