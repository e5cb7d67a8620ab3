/*
 * Checks that TimeSyncBlock::parse turns a little-endian block of at least 20 bytes into a
 * TimeSyncReply, and that a shorter block or one of another version gives nullopt. The byte tables
 * at the top feed a table of parse cases, and later tests reuse some of them for span length, the
 * invalid sample age and equality. The tables are initialised from top to bottom, so one that uses
 * another has to stand below it. The wire constants are compared with literal numbers, so a
 * changed offset fails here under its own name.
 */
#include "protocol/TimeSyncBlock.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <span>

#include "protocol/Bytes.h"

namespace moxell {

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of TimeSyncReply and outside the unnamed one below. With it a failed comparison shows the field
// values, also when the reply sits inside an optional.
void PrintTo(const TimeSyncReply& r, std::ostream* os) {
  *os << "{flags " << r.flags() << ", streamGen " << r.streamGen() << ", seq " << r.seq()
      << ", sampleNumber " << r.sampleNumber() << ", sampleAgeUs " << r.sampleAgeUs() << ", tNowUs "
      << r.tNowUs() << ", connInterval " << r.connInterval() << "}";
}

namespace {

// version, flags, streamGen, seq, sampleNumber (LE), sampleAgeUs (LE), tNowUs (LE),
// connInterval (LE), two uninterpreted bytes.
const Bytes kBlock = {0x01, 0x05, 0x07, 0x2A, 0x78, 0x56, 0x34, 0x12, 0x10, 0x27,
                      0x00, 0x00, 0xEF, 0xBE, 0xAD, 0xDE, 0x34, 0x12, 0x00, 0x00};
// The fields of kBlock worked out by hand: 78 56 34 12 is 0x12345678 = 305419896, 10 27 00 00 is
// 0x2710 = 10000, EF BE AD DE is 0xDEADBEEF = 3735928559 and 34 12 is 0x1234 = 4660. Read in
// big-endian order, all four would come out different.
constexpr TimeSyncReply kBlockReply(5, 7, 42, 305419896, 10000, 3735928559, 4660);

const Bytes kEmptyBlock = {};
// At 19 bytes just the last uninterpreted byte is gone. Every field could still be read, so the
// length alone has to cause the refusal.
const Bytes kBlockOneByteShort(kBlock.begin(), kBlock.end() - 1);
const Bytes kBlockOfVersionTwo = {0x02, 0x05, 0x07, 0x2A, 0x78, 0x56, 0x34, 0x12, 0x10, 0x27,
                                  0x00, 0x00, 0xEF, 0xBE, 0xAD, 0xDE, 0x34, 0x12, 0x00, 0x00};
const Bytes kBlockOfVersionZero = {0x00, 0x05, 0x07, 0x2A, 0x78, 0x56, 0x34, 0x12, 0x10, 0x27,
                                   0x00, 0x00, 0xEF, 0xBE, 0xAD, 0xDE, 0x34, 0x12, 0x00, 0x00};
const Bytes kBlockOfTwoBytes = {0x01, 0x01};
// Every byte after the version at FF: each field must come out as its unsigned maximum, never -1.
const Bytes kBlockAllBitsSet = {0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
constexpr TimeSyncReply kAllBitsSetReply(255, 255, 255, 4294967295, 4294967295, 4294967295, 65535);
// Bytes 18 and 19 and anything beyond byte 20 are not part of the reply.
const Bytes kBlockWithOtherTail = {0x01, 0x05, 0x07, 0x2A, 0x78, 0x56, 0x34, 0x12, 0x10, 0x27,
                                   0x00, 0x00, 0xEF, 0xBE, 0xAD, 0xDE, 0x34, 0x12, 0xAB, 0xCD};
const Bytes kBlockFourBytesLong = {0x01, 0x05, 0x07, 0x2A, 0x78, 0x56, 0x34, 0x12, 0x10, 0x27, 0x00, 0x00,
                                   0xEF, 0xBE, 0xAD, 0xDE, 0x34, 0x12, 0x00, 0x00, 0x99, 0x88, 0x77, 0x66};
const Bytes kBlockAllZeroFields = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                   0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

// block refers to a table above instead of copying it, so a row must name an object that lives as
// long as the row. expected is nullopt where parse must refuse the block.
struct ParseCase {
  const char* what;
  const Bytes& block;
  std::optional<TimeSyncReply> expected;
};

// The last row keeps a reply whose fields are all zero apart from no reply at all.
const ParseCase kParseCases[] = {
    {"well-formed block", kBlock, kBlockReply},
    {"empty", kEmptyBlock, std::nullopt},
    {"one byte short", kBlockOneByteShort, std::nullopt},
    {"version 2", kBlockOfVersionTwo, std::nullopt},
    {"version 0", kBlockOfVersionZero, std::nullopt},
    {"two bytes", kBlockOfTwoBytes, std::nullopt},
    {"all bits set", kBlockAllBitsSet, kAllBitsSetReply},
    {"other uninterpreted tail", kBlockWithOtherTail, kBlockReply},
    {"four extra bytes", kBlockFourBytesLong, kBlockReply},
    {"all fields zero", kBlockAllZeroFields, TimeSyncReply(0, 0, 0, 0, 0, 0, 0)},
};

TEST(TimeSyncBlockTest, ParsesTheFieldsOfAVersionOneBlockOfAtLeastTwentyBytes) {
  for (const ParseCase& c : kParseCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(TimeSyncBlock::parse(c.block), c.expected);
  }
}

TEST(TimeSyncBlockTest, ParseReadsOnlyTheGivenSpan) {
  // A block cut out of a longer buffer must be judged by its own length.
  const std::span<const std::uint8_t> nineteen(kBlockFourBytesLong.data(), 19);
  // The buffer goes on with readable bytes after the span, so a parser that looked past the 19
  // would find a whole block and return a reply.
  EXPECT_EQ(TimeSyncBlock::parse(nineteen), std::nullopt);
  const std::span<const std::uint8_t> twenty(kBlockFourBytesLong.data(), 20);
  EXPECT_EQ(TimeSyncBlock::parse(twenty), kBlockReply);
}

TEST(TimeSyncBlockTest, AllBitsSetSampleAgeIsTheInvalidMarker) {
  const std::optional<TimeSyncReply> reply = TimeSyncBlock::parse(kBlockAllBitsSet);
  // Ends the test if parse refused the block, because the lines below dereference the optional.
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->sampleAgeUs(), TimeSyncBlock::sampleAgeInvalid);
  // The three flags make 1 | 2 | 4 = 0x07, and 0xF8 fills that up to 0xFF. The five upper bits
  // must therefore come through parse unmasked.
  EXPECT_EQ(reply->flags(), TimeSyncBlock::flagStreaming | TimeSyncBlock::flagImpedance |
                                TimeSyncBlock::flagSampleValid | 0xF8);
  EXPECT_LT(TimeSyncBlock::sampleAgeMax, TimeSyncBlock::sampleAgeInvalid);
}

// Both numbers are 64 bits wide and signed, so that 0xFFFFFFFF stays 4294967295 and constants of
// different types fit one table.
struct Constant {
  const char* name;
  std::int64_t value;
  std::int64_t expected;
};

// The offsets fix the widths too: sampleNumber takes bytes 4 to 7, sampleAgeUs 8 to 11, tNowUs 12
// to 15 and connInterval 16 and 17. That leaves bytes 18 and 19 of the 20 uninterpreted.
constexpr Constant kConstants[] = {
    {"protocolVersion", TimeSyncBlock::protocolVersion, 1},
    {"replySize", TimeSyncBlock::replySize, 20},
    {"offsetVersion", TimeSyncBlock::offsetVersion, 0},
    {"offsetFlags", TimeSyncBlock::offsetFlags, 1},
    {"offsetStreamGen", TimeSyncBlock::offsetStreamGen, 2},
    {"offsetSeq", TimeSyncBlock::offsetSeq, 3},
    {"offsetSampleNumber", TimeSyncBlock::offsetSampleNumber, 4},
    {"offsetSampleAgeUs", TimeSyncBlock::offsetSampleAgeUs, 8},
    {"offsetTNowUs", TimeSyncBlock::offsetTNowUs, 12},
    {"offsetConnInterval", TimeSyncBlock::offsetConnInterval, 16},
    {"flagStreaming", TimeSyncBlock::flagStreaming, 1},
    {"flagImpedance", TimeSyncBlock::flagImpedance, 2},
    {"flagSampleValid", TimeSyncBlock::flagSampleValid, 4},
    {"sampleAgeInvalid", TimeSyncBlock::sampleAgeInvalid, 0xFFFFFFFF},
    {"sampleAgeMax", TimeSyncBlock::sampleAgeMax, 0xFFFFFFFE},
};

TEST(TimeSyncBlockTest, ConstantsDescribeTheWireLayout) {
  for (const Constant& c : kConstants) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.value, c.expected);
  }
}

struct EqualityCase {
  const char* what;
  TimeSyncReply other;
  bool equal;
};

// Each row differs from kBlockReply in one field at most.
constexpr EqualityCase kEqualityCases[] = {
    {"same fields", TimeSyncReply(5, 7, 42, 305419896, 10000, 3735928559, 4660), true},
    {"flags", TimeSyncReply(4, 7, 42, 305419896, 10000, 3735928559, 4660), false},
    {"streamGen", TimeSyncReply(5, 8, 42, 305419896, 10000, 3735928559, 4660), false},
    {"seq", TimeSyncReply(5, 7, 43, 305419896, 10000, 3735928559, 4660), false},
    {"sampleNumber", TimeSyncReply(5, 7, 42, 305419897, 10000, 3735928559, 4660), false},
    {"sampleAgeUs", TimeSyncReply(5, 7, 42, 305419896, 10001, 3735928559, 4660), false},
    {"tNowUs", TimeSyncReply(5, 7, 42, 305419896, 10000, 3735928558, 4660), false},
    {"connInterval only", TimeSyncReply(5, 7, 42, 305419896, 10000, 3735928559, 4661), false},
};

TEST(TimeSyncBlockTest, RepliesAreEqualExactlyWhenEveryFieldIs) {
  const std::optional<TimeSyncReply> parsed = TimeSyncBlock::parse(kBlock);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(*parsed, *TimeSyncBlock::parse(Bytes(kBlock)));
  for (const EqualityCase& c : kEqualityCases) {
    SCOPED_TRACE(c.what);
    // Compared in both orders, so that equality has to be symmetric. A field left out of
    // operator== would make its row compare equal and fail under the name in the trace.
    EXPECT_EQ(*parsed == c.other, c.equal);
    EXPECT_EQ(c.other == *parsed, c.equal);
  }
}

}  // namespace
}  // namespace moxell
