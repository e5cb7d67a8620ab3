/*
 * Checks the Unicode text helpers against small tables of inputs and results. Decoding, validity,
 * UTF-16 and repair share one treatment of ill-formed UTF-8, with U+FFFD in place of the bad
 * bytes. Comparison and search go by canonical equivalence, so composed and decomposed accents
 * count as equal. The remaining tests cover case mapping, trimming and digit values, mostly at the
 * edges of their ranges.
 */
#include "platform/text/Text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace moxell::text {
namespace {

// "é" precomposed and as "e" + combining acute accent.
constexpr std::string_view kEAcuteComposed = "\xC3\xA9";
constexpr std::string_view kEAcuteDecomposed = "e\xCC\x81";

// How many replacements come out depends on how far a sequence was still possible. E2 82 is a
// proper beginning, so it gives one. ED allows only 80 to 9F next and F4 only 80 to 8F, so ED A0
// 80 gives three and F4 90 80 80 gives four.
TEST(TextTest, DecodesIllFormedUtf8AsOneReplacementPerMaximalSubpart) {
  struct Case {
    std::string_view name;
    std::string_view input;
    std::u32string_view scalars;
    bool valid;
  };
  static constexpr Case kCases[] = {
      {"ascii", "Cz", U"Cz", true},
      {"two-byte", "\xC3\xA9", U"\u00E9", true},
      {"four-byte", "\xF0\x9F\x98\x80", U"\U0001F600", true},
      {"lone continuation byte", "a\x80" "b", U"a\uFFFDb", false},
      {"truncated three-byte sequence is one replacement", "\xE2\x82" "x", U"\uFFFDx", false},
      {"overlong two-byte form", "\xC0\xAF", U"\uFFFD\uFFFD", false},
      {"surrogate encoded in UTF-8", "\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD", false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD", false},
      {"sequence cut at the end", "ok\xF0\x9F\x98", U"ok\uFFFD", false},
      {"a real U+FFFD is well formed", "\xEF\xBF\xBD", U"\uFFFD", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decodeScalars(c.input), c.scalars);
    // Validity cannot be derived from the decoded text: a genuine U+FFFD in the input decodes to
    // the same scalar as an error but is well formed.
    EXPECT_EQ(isValidUtf8(c.input), c.valid);
  }
}

TEST(TextTest, Utf16UnitsUseSurrogatePairsBeyondTheBasicPlane) {
  // U+1F600 less 0x10000 is 0xF600. Its upper ten bits, 0x3D, give D83D and its lower ten, 0x200,
  // give DE00.
  EXPECT_EQ(utf16Units("A\xF0\x9F\x98\x80"), (std::u16string{u'A', 0xD83D, 0xDE00}));
  EXPECT_EQ(utf16Units("\xFF"), std::u16string(1, 0xFFFD));
}

TEST(TextTest, RepairedUtf8ReplacesOnlyTheBadSequences) {
  EXPECT_EQ(repairedUtf8("Fp1"), "Fp1");
  // The literal is split because b is a hexadecimal digit and would otherwise be read as part of
  // the \xFF escape.
  EXPECT_EQ(repairedUtf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
}

TEST(TextTest, CanonicalEquivalence) {
  EXPECT_TRUE(canonicallyEqual(kEAcuteComposed, kEAcuteDecomposed));
  // Texts that compare equal must also hash alike, or a hash table would miss one form when the
  // other was stored.
  EXPECT_EQ(canonicalHash(kEAcuteComposed), canonicalHash(kEAcuteDecomposed));
  EXPECT_EQ(nfc(kEAcuteDecomposed), std::string(kEAcuteComposed));
  // U+212A KELVIN SIGN decomposes canonically to "K".
  EXPECT_TRUE(canonicallyEqual("\xE2\x84\xAA", "K"));
  EXPECT_EQ(canonicalHash("\xE2\x84\xAA"), canonicalHash("K"));
  EXPECT_FALSE(canonicallyEqual("Cz", "cz"));
  EXPECT_FALSE(canonicallyEqual("e", kEAcuteDecomposed));
}

TEST(TextTest, CanonicalEquivalenceOfOptionalTextsAndLists) {
  const std::optional<std::string> composed{std::string(kEAcuteComposed)};
  const std::optional<std::string> decomposed{std::string(kEAcuteDecomposed)};
  EXPECT_TRUE(canonicallyEqualOptional(composed, decomposed));
  EXPECT_TRUE(canonicallyEqualOptional(std::nullopt, std::nullopt));
  EXPECT_FALSE(canonicallyEqualOptional(composed, std::nullopt));
  // An absent text is not the same as an empty one.
  EXPECT_FALSE(canonicallyEqualOptional(std::nullopt, std::optional<std::string>("")));

  const std::vector<std::string> labels{"Cz", std::string(kEAcuteComposed)};
  const std::vector<std::string> decomposedLabels{"Cz", std::string(kEAcuteDecomposed)};
  const std::vector<std::string> shorter{"Cz"};
  // Has the same length and the same last element as labels, so only a comparison that includes
  // the first element tells them apart.
  const std::vector<std::string> otherFirst{"Pz", std::string(kEAcuteComposed)};
  EXPECT_TRUE(canonicallyEqualLists(labels, decomposedLabels));
  EXPECT_FALSE(canonicallyEqualLists(labels, shorter));
  EXPECT_FALSE(canonicallyEqualLists(labels, otherFirst));
  EXPECT_TRUE(canonicallyEqualLists({}, {}));
}

// A match has to begin and end on the boundaries of whole characters. "cafe" is not found in
// "cafe" plus a combining accent, because the last character there is the accented one, and "\r"
// is not found in "\r\n", which counts as a single character.
TEST(TextTest, ContainsWholeUserPerceivedCharacters) {
  struct Case {
    std::string_view haystack;
    std::string_view needle;
    bool contains;
  };
  static constexpr Case kCases[] = {
      {"MX PIKO 12", "MX ", true},
      {"PIKO MX ", "MX ", true},
      {"MXPIKO", "MX ", false},
      {"mx piko", "MX ", false},
      // The accent joins the space's cluster: "MX " no longer occurs as whole characters.
      {"MX \xCC\x81PIKO", "MX ", false},
      {"MX\xCC\x81 PIKO", "MX ", false},
      {"caf\xC3\xA9", "cafe\xCC\x81", true},
      {"cafe\xCC\x81", "caf\xC3\xA9", true},
      {"cafe\xCC\x81", "cafe", false},
      {"a\r\nb", "\r", false},
      {"a\r\nb", "\r\n", true},
      {"anything", "", true},
      {"", "MX ", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.haystack) + " / " + std::string(c.needle));
    EXPECT_EQ(containsCharacters(c.haystack, c.needle), c.contains);
  }
}

TEST(TextTest, FullCaseMappingOfTheRootLocale) {
  EXPECT_EQ(uppercased("0000180a-0000-1000-8000-00805f9b34fb"), "0000180A-0000-1000-8000-00805F9B34FB");
  // One letter becomes two, so six scalars turn into seven; the result can be longer than the
  // input.
  EXPECT_EQ(uppercased("stra\xC3\x9F" "e"), "STRASSE");
  EXPECT_EQ(lowercased("CZ"), "cz");
  EXPECT_EQ(lowercased("\xC3\x89"), "\xC3\xA9");
  // Root locale: dotted capital I lower-cases to "i" + combining dot, not a Turkish rule.
  EXPECT_EQ(lowercased("\xC4\xB0"), "i\xCC\x87");
}

TEST(TextTest, TrimsOnlyScalarsUpToSpace) {
  EXPECT_EQ(trimControlsAndSpace(" \t6\n\x01"), "6");
  // The no-break space U+00A0 lies above U+0020 and stays.
  EXPECT_EQ(trimControlsAndSpace("\xC2\xA0" "6"), "\xC2\xA0" "6");
  // The length is given because the text begins with a NUL, at which a plain literal would end.
  EXPECT_EQ(trimControlsAndSpace(std::string_view("\0 x \0", 5)), "x");
  EXPECT_EQ(trimControlsAndSpace("   "), "");
}

TEST(TextTest, DecimalDigitValues) {
  struct Case {
    char32_t scalar;
    std::optional<int> value;
  };
  static constexpr Case kCases[] = {
      {U'0', 0},       {U'9', 9},       {U'\uFF16', 6},       // fullwidth six
      {U'\u0663', 3},  // Arabic-Indic three
      {U'a', std::nullopt},           {U'\u00B2', std::nullopt},  // superscript two is not Nd
      {U'\U0001D7CE', std::nullopt},  // mathematical bold zero: Nd, but beyond U+FFFF
  };
  for (const Case& c : kCases) {
    // C++20 does not allow a char32_t to be written to a narrow stream, so the trace shows its
    // number.
    SCOPED_TRACE(static_cast<std::uint32_t>(c.scalar));
    EXPECT_EQ(decimalDigitValue(c.scalar), c.value);
  }
}

}  // namespace
}  // namespace moxell::text
