#pragma once

// Unicode text rules of the kit, on ICU.
//
// Texts are UTF-8 in std::string / std::string_view. Every function here accepts any byte
// sequence: where a text is not valid UTF-8, each maximal ill-formed subsequence is read as one
// U+FFFD REPLACEMENT CHARACTER (the Unicode "maximal subpart" practice), so no input fails or
// stops the program.
//
// Equality of texts throughout the kit is canonical equivalence (the same characters after
// canonical decomposition and reordering): "é" as one scalar equals "e" followed by U+0301.
//
// Thread safety: every function may be called from any thread at any time. The ICU normaliser and
// the case-mapping data are opened once per process and shared read-only afterwards.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace moxell::text {

// The Unicode scalars of `s`, with U+FFFD for every ill-formed subsequence.
std::u32string decodeScalars(std::string_view s);

// `s` as UTF-16 code units (characters beyond U+FFFF as surrogate pairs), with U+FFFD for every
// ill-formed subsequence.
std::u16string utf16Units(std::string_view s);

// `s` with every ill-formed subsequence replaced by U+FFFD; valid UTF-8 comes back unchanged.
std::string repairedUtf8(std::string_view s);

// True when `s` is well-formed UTF-8 (no surrogates, no overlong forms, nothing above U+10FFFF).
bool isValidUtf8(std::string_view s);

// UTF-8 encoding of one scalar; a surrogate or a value above U+10FFFF encodes as U+FFFD.
void appendUtf8(std::string& out, char32_t scalar);

// Canonical equivalence of two texts.
bool canonicallyEqual(std::string_view a, std::string_view b);

// canonicallyEqual lifted to optional texts (both absent, or both present and equivalent) and to
// lists of texts (the same length, equivalent element by element).
bool canonicallyEqualOptional(const std::optional<std::string>& a,
                              const std::optional<std::string>& b);
bool canonicallyEqualLists(std::span<const std::string> a, std::span<const std::string> b);

// A hash consistent with canonicallyEqual: canonically equal texts hash alike.
std::size_t canonicalHash(std::string_view s);

// The text in Normalization Form C (the canonical representative that equality and hashing use).
std::string nfc(std::string_view s);

// True when `needle` occurs in `haystack` as a run of whole user-perceived characters (extended
// grapheme clusters), each cluster compared by canonical equivalence. Case-sensitive. An empty
// needle occurs in every text. "MX " does not occur in "MX\u0301 " (the accent joins the X's
// cluster).
bool containsCharacters(std::string_view haystack, std::string_view needle);

// Full case mappings of the root locale (no language-specific rules): "ß" upper-cases to "SS".
std::string uppercased(std::string_view s);
std::string lowercased(std::string_view s);

// `s` without the scalars of value at most U+0020 (the C0 controls and the space) at either end.
// Other white space, such as U+00A0, stays.
std::string_view trimControlsAndSpace(std::string_view s);

// The value 0 to 9 of a decimal digit: a scalar of at most U+FFFF whose Unicode general category
// is Nd (ASCII digits and the other decimal digit sets of the Basic Multilingual Plane); absent
// for every other scalar.
std::optional<int> decimalDigitValue(char32_t scalar);

}  // namespace moxell::text
