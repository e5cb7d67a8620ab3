/*
 * Decodes UTF-8 by hand and builds equality, hashing, search and case mapping on the result.
 * forEachScalar is the single decoder, so validation, repair and conversion agree on where an
 * ill-formed sequence ends. Work for ICU takes one path: utf16Units, a UnicodeString, the ICU
 * call, then toUtf8 where text is returned. Pure ASCII input mostly leaves early, and each such
 * shortcut has to give the answer the ICU path would give. The shared state is set up on first
 * use: two normalisers, and a break iterator that is cloned for each thread.
 */
#include "platform/text/Text.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <functional>
#include <memory>

namespace moxell::text {
namespace {

// A text may also contain a genuine U+FFFD (EF BF BD), so this value alone does not prove bad
// input; forEachScalar reports that separately through wellFormed.
constexpr char32_t kReplacement = 0xFFFD;

bool isAscii(std::string_view s) {
  // The cast matters where char is signed: byte 0xC3 would be negative and pass the test. Empty
  // text counts as ASCII.
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Calls f(scalar, wellFormed) for every scalar of s. Each maximal subpart of an ill-formed
// sequence (a valid lead byte followed by as many valid continuation bytes as still fit, or a lone
// invalid byte) becomes exactly one U+FFFD with wellFormed false.
template <typename F>
void forEachScalar(std::string_view s, F&& f) {
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
      f(static_cast<char32_t>(b0), true);
      ++i;
      continue;
    }
    int length = 0;
    char32_t scalar = 0;
    // The lead byte can narrow the range of the second byte only; later bytes use 80 to BF. For E0
    // 80 80 the second byte is below A0, so E0 alone is replaced, then each 80 in turn: three
    // U+FFFD.
    unsigned char secondLow = 0x80;
    unsigned char secondHigh = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      length = 2;
      scalar = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      length = 3;
      scalar = b0 & 0x0F;
      if (b0 == 0xE0) secondLow = 0xA0;   // no overlong forms
      if (b0 == 0xED) secondHigh = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      length = 4;
      scalar = b0 & 0x07;
      if (b0 == 0xF0) secondLow = 0x90;   // no overlong forms
      if (b0 == 0xF4) secondHigh = 0x8F;  // nothing above U+10FFFF
    } else {
      // Lands here for stray continuation bytes, for C0 and C1, which could only start overlong
      // forms, and for F5 to FF, which would exceed U+10FFFF.
      f(kReplacement, false);
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    bool complete = true;
    for (int k = 1; k < length; ++k, ++j) {
      const unsigned char low = k == 1 ? secondLow : 0x80;
      const unsigned char high = k == 1 ? secondHigh : 0xBF;
      if (j >= n || static_cast<unsigned char>(s[j]) < low || static_cast<unsigned char>(s[j]) > high) {
        complete = false;
        break;
      }
      // E2 82 AC builds up as 0x2, 0x82, 0x20AC.
      scalar = (scalar << 6) | (static_cast<unsigned char>(s[j]) & 0x3F);
    }
    f(complete ? scalar : kReplacement, complete);
    // The byte that broke a sequence is not consumed, so it is decoded afresh: E2 82 41 gives one
    // U+FFFD and then "A". j is at least i + 1, so the loop always advances.
    i = j;
  }
}

icu::UnicodeString toUnicode(std::string_view s) {
  // Converted by our own decoder so that bad bytes become U+FFFD as everywhere else. The
  // UnicodeString copies the units, so the local buffer may go.
  const std::u16string units = utf16Units(s);
  return icu::UnicodeString(units.data(), static_cast<int32_t>(units.size()));
}

std::string toUtf8(const icu::UnicodeString& u) {
  std::string out;
  u.toUTF8String(out);
  return out;
}

const icu::Normalizer2& nfdNormalizer() {
  // ICU owns the instance, so it is never deleted here. Initialisation of the static runs once
  // even when threads race.
  static const icu::Normalizer2* const instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    return icu::Normalizer2::getNFDInstance(status);
  }();
  return *instance;
}

const icu::Normalizer2& nfcNormalizer() {
  static const icu::Normalizer2* const instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    return icu::Normalizer2::getNFCInstance(status);
  }();
  return *instance;
}

icu::UnicodeString normalized(const icu::Normalizer2& normalizer, std::string_view s) {
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString result = normalizer.normalize(toUnicode(s), status);
  // If ICU fails, the text comes back without normalisation, so a comparison then sees plain code
  // units.
  return U_SUCCESS(status) ? result : toUnicode(s);
}

// Break iterators are not safe to share between threads; each thread clones the one opened at
// start-up instead of opening (and loading rules) per call.
icu::BreakIterator* characterBreaks() {
  static const std::unique_ptr<icu::BreakIterator> prototype = [] {
    UErrorCode status = U_ZERO_ERROR;
    return std::unique_ptr<icu::BreakIterator>(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  }();
  // The pointer stays owned by the calling thread and must not be handed to another. It is null
  // when the prototype could not be opened.
  thread_local const std::unique_ptr<icu::BreakIterator> local(prototype ? prototype->clone() : nullptr);
  return local.get();
}

// The extended grapheme clusters of s, each in its canonical decomposition.
std::vector<icu::UnicodeString> graphemeClusters(std::string_view s) {
  std::vector<icu::UnicodeString> clusters;
  const icu::UnicodeString text = toUnicode(s);
  icu::BreakIterator* breaks = characterBreaks();
  // Clusters are cut first and decomposed afterwards, so plain == between two elements is
  // canonical equivalence. The substrings passed in only alias text, while the returned strings
  // own their storage and outlive it.
  const auto decomposed = [](const icu::UnicodeString& cluster) {
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString result = nfdNormalizer().normalize(cluster, status);
    return U_SUCCESS(status) ? result : cluster;
  };
  if (breaks == nullptr) {  // no break data: fall back to one cluster per code point
    for (int32_t i = 0; i < text.length(); i = text.moveIndex32(i, 1)) {
      // moveIndex32 steps over a surrogate pair as one code point, so a pair is never split.
      clusters.push_back(decomposed(text.tempSubStringBetween(i, text.moveIndex32(i, 1))));
    }
    return clusters;
  }
  // The iterator reads text in place, so text must stay alive and unchanged during the loop. Empty
  // text gives DONE at once and no clusters.
  breaks->setText(text);
  int32_t start = breaks->first();
  for (int32_t end = breaks->next(); end != icu::BreakIterator::DONE; start = end, end = breaks->next()) {
    clusters.push_back(decomposed(text.tempSubStringBetween(start, end)));
  }
  return clusters;
}

// The mapper has the signature of u_strToUpper and u_strToLower. Mapping can lengthen text: twenty
// "ß" are 20 units in a buffer of 28, the first attempt overflows and reports 40, and the second
// fits exactly.
template <typename Mapper>
std::string caseMapped(std::string_view s, Mapper mapper) {
  const std::u16string source = utf16Units(s);
  std::u16string result(source.size() + 8, u'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length = mapper(reinterpret_cast<UChar*>(result.data()), static_cast<int32_t>(result.size()),
                                  reinterpret_cast<const UChar*>(source.data()),
                                  static_cast<int32_t>(source.size()), "", &status);
    // Tested before U_FAILURE because overflow is itself a failure code.
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      result.assign(static_cast<std::size_t>(length), u'\0');
      continue;
    }
    if (U_FAILURE(status)) return repairedUtf8(s);
    result.resize(static_cast<std::size_t>(length));
    return toUtf8(icu::UnicodeString(result.data(), length));
  }
  return repairedUtf8(s);
}

}  // namespace

std::u32string decodeScalars(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  forEachScalar(s, [&](char32_t c, bool) { out.push_back(c); });
  return out;
}

std::u16string utf16Units(std::string_view s) {
  std::u16string out;
  // An upper bound: no sequence yields more units than it has bytes.
  out.reserve(s.size());
  forEachScalar(s, [&](char32_t c, bool) {
    if (c < 0x10000) {
      out.push_back(static_cast<char16_t>(c));
    } else {
      // U+1F600 leaves 0xF600, which splits into D83D DE00.
      const char32_t v = c - 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
    }
  });
  return out;
}

void appendUtf8(std::string& out, char32_t c) {
  // Replaced before the length is chosen, so such a value is written as the three bytes EF BF BD.
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = kReplacement;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string repairedUtf8(std::string_view s) {
  if (isValidUtf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  // Output can outgrow the input, since a lone bad byte becomes three.
  forEachScalar(s, [&](char32_t c, bool) { appendUtf8(out, c); });
  return out;
}

bool isValidUtf8(std::string_view s) {
  if (isAscii(s)) return true;
  bool valid = true;
  forEachScalar(s, [&](char32_t, bool wellFormed) { valid = valid && wellFormed; });
  return valid;
}

bool canonicallyEqual(std::string_view a, std::string_view b) {
  if (a == b) return true;
  // Both must be ASCII to decide here: the Kelvin sign U+212A is canonically equal to "K".
  if (isAscii(a) && isAscii(b)) return false;
  // Ill-formed texts compare as repaired, so the single bytes FF and FE are equal.
  return normalized(nfdNormalizer(), a) == normalized(nfdNormalizer(), b);
}

bool canonicallyEqualOptional(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  if (!a || !b) return a.has_value() == b.has_value();
  return canonicallyEqual(*a, *b);
}

bool canonicallyEqualLists(std::span<const std::string> a, std::span<const std::string> b) {
  // The four-iterator form makes lists of different length unequal without reading past the
  // shorter one.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const std::string& x, const std::string& y) { return canonicallyEqual(x, y); });
}

std::string nfc(std::string_view s) {
  if (isAscii(s)) return std::string(s);
  return toUtf8(normalized(nfcNormalizer(), s));
}

std::size_t canonicalHash(std::string_view s) {
  // ASCII is its own normal form, so both branches hash the same representative.
  if (isAscii(s)) return std::hash<std::string_view>{}(s);
  // Equality compares NFD and this hashes NFC, but both forms identify the same texts. U+212A
  // becomes "K" here and so hashes like the ASCII "K" above.
  const std::string representative = nfc(s);
  return std::hash<std::string_view>{}(representative);
}

bool containsCharacters(std::string_view haystack, std::string_view needle) {
  // Needed for an empty haystack too, where std::search would return its end and look like a miss.
  if (needle.empty()) return true;
  // In ASCII without CR every byte is a cluster of its own (CR LF is the one ASCII cluster of two).
  if (isAscii(haystack) && isAscii(needle) && haystack.find('\r') == std::string_view::npos &&
      needle.find('\r') == std::string_view::npos) {
    return haystack.find(needle) != std::string_view::npos;
  }
  // Matching whole clusters means "e" is not found in "é", nor a lone LF in CR LF.
  const std::vector<icu::UnicodeString> hay = graphemeClusters(haystack);
  const std::vector<icu::UnicodeString> pin = graphemeClusters(needle);
  if (pin.empty()) return true;
  return std::search(hay.begin(), hay.end(), pin.begin(), pin.end()) != hay.end();
}

std::string uppercased(std::string_view s) {
  if (isAscii(s)) {
    std::string out(s);
    for (char& c : out) {
      // Explicit ranges keep the result independent of the C locale.
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
  }
  return caseMapped(s, u_strToUpper);
}

std::string lowercased(std::string_view s) {
  if (isAscii(s)) {
    std::string out(s);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  return caseMapped(s, u_strToLower);
}

std::string_view trimControlsAndSpace(std::string_view s) {
  // In UTF-8 the scalars U+0000 to U+0020 are exactly the bytes 0x00 to 0x20; no byte of a
  // multi-byte sequence is that small.
  const auto isTrimmed = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!s.empty() && isTrimmed(s.front())) s.remove_prefix(1);
  while (!s.empty() && isTrimmed(s.back())) s.remove_suffix(1);
  // The result is a view into the caller's bytes, valid only as long as they are; text that is all
  // trimmed gives an empty view.
  return s;
}

std::optional<int> decimalDigitValue(char32_t scalar) {
  if (scalar > 0xFFFF) return std::nullopt;
  const auto c = static_cast<UChar32>(scalar);
  // The category excludes digit-like characters such as superscript two, U+00B2, while U+0663
  // passes and gives 3.
  if (u_charType(c) != U_DECIMAL_DIGIT_NUMBER) return std::nullopt;
  const int32_t value = u_charDigitValue(c);
  if (value < 0 || value > 9) return std::nullopt;
  return value;
}

}  // namespace moxell::text
