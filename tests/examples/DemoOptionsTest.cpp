/*
 * Pins down how command-line words become either a DemoOptions value or an error text. Each case
 * passes a word list through the parse helper and compares the whole result, so a success is
 * checked in its fields and a refusal by its exact message. A changed default, limit or wording
 * therefore has to be changed here too.
 */
#include "examples/demo/DemoOptions.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace moxell::demo {
namespace {

// Taking the vector by value lets a case write its words as a braced list; the views point at
// string literals, which outlive the call.
std::expected<DemoOptions, std::string> parse(std::vector<std::string_view> args) {
  return DemoOptions::parse(args);
}

TEST(DemoOptionsTest, NoArgumentsGiveTheDefaults) {
  EXPECT_EQ(parse({}), (DemoOptions{.seconds = 10, .headsets = 3, .outDir = "moxell-demo-output",
                                    .seed = 1, .bluez = false, .help = false}));
}

TEST(DemoOptionsTest, EveryOptionTakesTheNextArgumentAndTheLastRepeatWins) {
  // The seed is 2^64 - 1, the largest 64-bit value, and 3600 is the upper limit for seconds; it
  // replaces the earlier 2.
  EXPECT_EQ(parse({"--seconds", "2", "--headsets", "7", "--out", "runs/a b", "--seed",
                   "18446744073709551615", "--bluez", "--seconds", "3600", "--help"}),
            (DemoOptions{.seconds = 3600, .headsets = 7, .outDir = "runs/a b",
                         .seed = 18446744073709551615u, .bluez = true, .help = true}));
  EXPECT_EQ(parse({"-h"})->help, true);
}

TEST(DemoOptionsTest, RefusesUnknownOptionsAndMissingValues) {
  EXPECT_EQ(parse({"--bluetooth"}), std::unexpected(std::string("unknown option --bluetooth (see --help)")));
  EXPECT_EQ(parse({"--out"}), std::unexpected(std::string("--out needs a value")));
  EXPECT_EQ(parse({"--seconds", "2", "--seed"}), std::unexpected(std::string("--seed needs a value")));
}

TEST(DemoOptionsTest, RefusesValuesOutsideTheirLimitsOrNotWholeNumbers) {
  EXPECT_EQ(parse({"--seconds", "0"}),
            std::unexpected(std::string("--seconds wants a whole number of seconds from 1 to 3600, not \"0\"")));
  EXPECT_EQ(parse({"--seconds", "3601"}),
            std::unexpected(std::string("--seconds wants a whole number of seconds from 1 to 3600, not \"3601\"")));
  // Leading digits are not enough: "2s" must not be read as 2.
  EXPECT_EQ(parse({"--seconds", "2s"}),
            std::unexpected(std::string("--seconds wants a whole number of seconds from 1 to 3600, not \"2s\"")));
  EXPECT_EQ(parse({"--headsets", "1"}),
            std::unexpected(std::string("--headsets wants a number of headsets from 2 to 99, not \"1\"")));
  EXPECT_EQ(parse({"--seed", "-1"}), std::unexpected(std::string("--seed wants an unsigned integer, not \"-1\"")));
  // One more than the largest seed: it has to be refused, not wrapped round to 0.
  EXPECT_EQ(parse({"--seed", "18446744073709551616"}),
            std::unexpected(std::string("--seed wants an unsigned integer, not \"18446744073709551616\"")));
  EXPECT_EQ(parse({"--out", ""}), std::unexpected(std::string("--out wants a folder, not \"\"")));
}

}  // namespace
}  // namespace moxell::demo
