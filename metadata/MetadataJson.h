#pragma once

// The compact JSON writers of the stream description: StreamMetadata::toJson(),
// StreamMetadata::hardwareFiltersJson(), MontageTemplate::toJson(), MoxellMetadata::toJson(),
// biasChannelsJson(), gainJson() and ChannelMetadata::toJson() (declared with their records,
// defined in MetadataJson.cpp), plus the text and number forms they share.
//
// Every byte follows from fixed rules; no JSON library is involved:
//   - objects "{" members joined by "," "}", arrays "[" elements joined by "," "]", no whitespace
//     outside string literals, every member always present and in a fixed order;
//   - absent optionals are null, empty sequences [] and empty maps {};
//   - integers in plain decimal, Booleans true/false;
//   - texts by jsonString, the sampling rate by jsonDouble, coordinates by jsonDecimal.
// The result is always valid JSON: text that is not valid UTF-8 is written with U+FFFD for each
// ill-formed subsequence, and a value that is not finite (NaN, an infinity), which the kit never
// produces but a host may put into a record it builds, is written as null.
//
// No writer fails or throws (other than std::bad_alloc). Pure functions; any thread.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace moxell {

// The member keys whose text is this kit's choice, fixed once for every document.
namespace MetadataKeys {

// Montage object: member 12 (capModel) and member 16 (srate).
inline constexpr std::string_view capModel = "cap_model";
inline constexpr std::string_view srate = "srate";
// Stream document: member 16 (testSignal) and member 19 (the vendor block, the vendor word in
// lower case).
inline constexpr std::string_view testSignal = "test_signal";
inline constexpr std::string_view vendorBlock = "moxell";
// Keys of the version table the session's stream description writes: the kit's own version
// entry and the stream-contract entry.
inline constexpr std::string_view kitVersion = "moxell_kit";
inline constexpr std::string_view contract = "contract";

}  // namespace MetadataKeys

// The decimal text, without exponent, of a single-precision value (formatted as a float, never
// after promotion to double): the fewest significant digits that read back as exactly x, written
// positionally. Whole numbers up to 2^24 keep one fractional zero ("12.0", "16777216.0"); larger
// ones are written as plain digits ("33554432"); small ones in full ("0.000015"). Zero of either
// sign is "0.0"; a NaN or an infinity is "null".
std::string jsonDecimal(float x);

// The text forms shared by the writers; public so that hosts and tests can check them.

// The JSON string literal of `s`: a quotation mark, each UTF-16 code unit of `s` (characters
// beyond U+FFFF as two surrogates; U+FFFD for every ill-formed UTF-8 subsequence), a quotation
// mark. Tab, line feed, carriage return, quotation mark and backslash as \t \n \r \" \\; the
// other units U+0020..U+007F (U+007F included) as themselves; every other unit as \u and four
// lower-case hexadecimal digits ("\u000c", "\u00e9", "\ud83d\ude00").
std::string jsonString(std::string_view s);

// "[" the jsonString of every element joined by "," "]".
std::string jsonStringArray(std::span<const std::string> items);

// The shortest decimal text that reads back as exactly x (a double). Positional with at least
// one digit after the point for 0.0001 <= |x| <= 2^53 ("250.0", "7.8125"); otherwise the exponent
// form: the digits, a point after the first when there are several, "e", the exponent's sign and
// at least two exponent digits ("1e-05", "1.2345e+16"). Zero of either sign is "0.0"; a NaN or an
// infinity is "null".
std::string jsonDouble(double x);

}  // namespace moxell
