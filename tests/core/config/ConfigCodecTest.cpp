/*
 * Pins down how a device configuration is written as JSON and read back, and which error a bad
 * document gives. Most documents are made by patching one valid ZENTA document, so a case differs
 * from a good one only in the members it names; where a patch cannot express the case, the text is
 * edited or written out. Tables of cases then go through the reader, and the result or the error
 * is compared. Errors come in two layers: wrong shape and unknown mode text give a
 * JsonDecodingError, while well-formed values outside the limits give a CodecError.
 */
#include "core/config/ConfigCodec.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/support/CodecError.h"
#include "core/support/JsonDecodingError.h"
#include "core/support/JsonEncodingError.h"
#include "protocol/DeviceConfig.h"
#include "protocol/DeviceModel.h"
#include "protocol/ImpedanceMode.h"

namespace moxell {
namespace {

using Json = nlohmann::json;
using Path = std::vector<std::string>;

// The stored form of ZENTA's default configuration, member by member, for edits.
Json zentaDocument() {
  // The JSON library keeps object members sorted by key, so dumping this document starts with
  // "active", not "model". Documents built from it thus also show that reading does not depend on
  // member order.
  return Json::parse(R"({"model":"ZENTA","channels":["O1","O2","Fp2","Fp1"],"gain":[8,8,8,8],
      "bias":[true,true,true,true],"active":[true,true,true,true],"srate":250,
      "impedanceMode":"OFF"})");
}
// ZENTA's document with the members of `patch` replaced (a null value in `patch` removes the
// member, as in a JSON merge patch).
std::string zentaWith(const Json& patch) {
  // A merge patch replaces arrays whole, so a case must give the complete array, and a null inside
  // an array stays there as an element. Only a member that is itself null is removed.
  Json document = zentaDocument();
  document.merge_patch(patch);
  return document.dump();
}

// `text` with its first `from` replaced by `to`.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  // The text must contain `from`: otherwise find() returns npos and replace() throws
  // std::out_of_range. This works on raw text because dump() throws on bytes that are not UTF-8,
  // so such a document cannot come from zentaWith().
  return text.replace(text.find(from), from.size(), to);
}
const std::string kZentaText = zentaDocument().dump();

// A ZENTA configuration whose bias is all true, as in the default; the other members are the
// caller's choice.
DeviceConfig zenta(std::vector<std::string> labels, std::vector<std::int64_t> gain,
                   std::vector<bool> active, std::int64_t srate, ImpedanceMode mode) {
  return DeviceConfig(DeviceModel::zenta, std::move(labels), std::move(gain),
                      {true, true, true, true}, std::move(active), srate, mode);
}
// The default labels, which the reader also falls back on when a document has no usable ones.
const std::vector<std::string> kZentaLabels = {"O1", "O2", "Fp2", "Fp1"};

TEST(ConfigCodecTest, WritesCompactJsonInMemberOrder) {
  const Result<std::string> json = ConfigCodec::toJson(DeviceModel::zenta.defaultConfig());
  ASSERT_TRUE(json.has_value()) << json.error().description();
  // Compares the exact text, so that both the absence of white space and the order of the members
  // are fixed. The order is not the alphabetical one the JSON library would produce by itself.
  EXPECT_EQ(*json,
            R"({"model":"ZENTA","channels":["O1","O2","Fp2","Fp1"],"gain":[8,8,8,8],)"
            R"("bias":[true,true,true,true],"active":[true,true,true,true],"srate":250,)"
            R"("impedanceMode":"OFF"})");
}

TEST(ConfigCodecTest, WrittenConfigurationsReadBackEqual) {
  std::vector<DeviceConfig> configs;
  for (DeviceModel model : DeviceModel::allCases()) configs.push_back(model.defaultConfig());
  for (ImpedanceMode mode : ImpedanceMode::allCases()) {
    // The labels cover a two-byte character, a quote and a backslash that need escaping, and a
    // four-byte character with a slash. Gain 0 sits at index 1, where active is false, because the
    // reader refuses 0 on an active channel.
    configs.push_back(zenta({"Fz", "C\xC3\xA9", "\"quoted\"\\", "\xF0\x9F\x98\x80/x"}, {1, 0, 24, 12},
                            {true, false, true, true}, 2000, mode));
  }
  // All channels are inactive here, so the gain of 0 at index 3 is acceptable again.
  configs.push_back(zenta(kZentaLabels, {2, 4, 6, 0}, {false, false, false, false}, 500,
                          ImpedanceMode::off));
  for (const DeviceConfig& config : configs) {
    SCOPED_TRACE(std::string(config.model().rawValue()) + " " +
                 std::string(config.impedanceMode().rawValue()));
    const Result<std::string> json = ConfigCodec::toJson(config);
    ASSERT_TRUE(json.has_value()) << json.error().description();
    const Result<DeviceConfig> read = ConfigCodec::fromJson(*json);
    ASSERT_TRUE(read.has_value()) << read.error().description();
    EXPECT_EQ(*read, config);
  }
}

TEST(ConfigCodecTest, LabelThatIsNotUtf8FailsAsAnEncoderError) {
  // The byte FF never occurs in UTF-8, so this label cannot be written as JSON text.
  const DeviceConfig config = zenta({"O1", "O2", "Fp\xFF", "Fp1"}, {8, 8, 8, 8},
                                    {true, true, true, true}, 250, ImpedanceMode::off);
  const Result<std::string> json = ConfigCodec::toJson(config);
  ASSERT_FALSE(json.has_value());
  // as() gives null when the error is of another type, so this checks the type before the details
  // are read.
  const JsonEncodingError* error = json.error().as<JsonEncodingError>();
  ASSERT_NE(error, nullptr) << json.error().description();
  // Indexes in a path count from zero: the bad label is the third one. The extra parentheses keep
  // the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(error->codingPath(), (Path{"channels", "Index 2"}));
  // The three bytes are U+FFFD, the replacement character. It stands in for the bad byte, so the
  // reported value is itself valid UTF-8.
  EXPECT_EQ(error->value(), "Fp\xEF\xBF\xBD");
}

TEST(ConfigCodecTest, ReadsTolerantDocuments) {
  struct Case {
    std::string_view name;
    std::string json;
    DeviceConfig expected;
  };
  const DeviceConfig kDefault = DeviceModel::zenta.defaultConfig();
  // The default configuration with another mode, for the cases where the mode is all that changes.
  const auto withMode = [](ImpedanceMode mode) {
    return zenta(kZentaLabels, {8, 8, 8, 8}, {true, true, true, true}, 250, mode);
  };
  // Labels are the lenient part: when they are missing, null or of the wrong number, here 3 or 5
  // for 4 channels, the model's default labels are used instead of failing. The mode may also be a
  // Boolean, where true reads as hz7_8 and false as off. The "channels null" document is written
  // out because a patch would remove the member and so repeat the case before it.
  const Case kCases[] = {
      {"legacy true", zentaWith({{"impedanceMode", true}}), withMode(ImpedanceMode::hz7_8)},
      {"legacy false", zentaWith({{"impedanceMode", false}}), withMode(ImpedanceMode::off)},
      {"mode text", zentaWith({{"impedanceMode", "DR_DIV4"}}), withMode(ImpedanceMode::drDiv4)},
      {"no channels", zentaWith({{"channels", nullptr}}), kDefault},
      {"channels null", R"({"model":"ZENTA","channels":null,"gain":[8,8,8,8],)"
                        R"("bias":[true,true,true,true],"active":[true,true,true,true],)"
                        R"("srate":250,"impedanceMode":"OFF"})",
       kDefault},
      {"channels one short", zentaWith({{"channels", {"A", "B", "C"}}}), kDefault},
      {"channels one long", zentaWith({{"channels", {"A", "B", "C", "D", "E"}}}), kDefault},
      {"own labels", zentaWith({{"channels", {"A", "B", "C", "D"}}}),
       zenta({"A", "B", "C", "D"}, {8, 8, 8, 8}, {true, true, true, true}, 250,
             ImpedanceMode::off)},
      {"unknown key", zentaWith({{"colour", {{"nested", {1, 2.5}}}}}), kDefault},
      {"any member order, white space",
       "\n{ \"impedanceMode\" : \"OFF\", \"srate\" : 250, \"active\" : [true,true,true,true],"
       " \"bias\":[true,true,true,true], \"gain\":[8,8,8,8], \"model\":\"ZENTA\" }\n",
       kDefault},
      {"gain 0 on an inactive channel", zentaWith({{"gain", {8, 0, 8, 8}},
                                                   {"active", {true, false, true, true}}}),
       zenta(kZentaLabels, {8, 0, 8, 8}, {true, false, true, true}, 250, ImpedanceMode::off)},
      {"rate 2000 whatever the hardware", zentaWith({{"srate", 2000}}),
       zenta(kZentaLabels, {8, 8, 8, 8}, {true, true, true, true}, 2000, ImpedanceMode::off)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Result<DeviceConfig> read = ConfigCodec::fromJson(c.json);
    // ASSERT leaves the whole test, so the first refused document also hides the cases after it;
    // the trace names the one at fault.
    ASSERT_TRUE(read.has_value()) << read.error().description();
    EXPECT_EQ(*read, c.expected);
  }
}

TEST(ConfigCodecTest, ShapeFaultsAreDecoderErrors) {
  using Kind = JsonDecodingError::Kind;
  struct Case {
    std::string_view name;
    std::string json;
    Kind kind;
    std::string subject;  // key for keyNotFound, type for valueNotFound and typeMismatch
    Path codingPath;
  };
  // 50000 nested arrays. Code that called itself once per level could run out of stack, whereas
  // the reader has to come back with an ordinary error, whether the nesting is the root or a
  // member's value.
  const std::string kDeep = std::string(50000, '[') + std::string(50000, ']');
  // A syntax error has no path. A missing key is reported at the object that lacks it, so at the
  // root its path is empty too, while a wrong type or a null element is reported at the value
  // itself, with its index. Int wants a number written as an integer: 8.0 and 1e3 are refused
  // although they are whole. A mode that is neither text nor Boolean is reported against Bool. The
  // last case has two faults, and gain wins because it is read before bias.
  const Case kCases[] = {
      {"empty text", "", Kind::syntaxError, "", {}},
      {"cut short", R"({"model":"ZENTA")", Kind::syntaxError, "", {}},
      {"trailing text", kZentaText + "x", Kind::syntaxError, "", {}},
      {"bytes that are not UTF-8", replaced(kZentaText, "Fp2", "F\xFF"), Kind::syntaxError, "",
       {}},
      {"number beyond double", replaced(kZentaText, "250", "1e400"), Kind::syntaxError, "", {}},
      {"root is an array", "[1]", Kind::typeMismatch, "Dictionary<String, Any>", {}},
      {"root is deeply nested", kDeep, Kind::typeMismatch, "Dictionary<String, Any>", {}},
      {"model missing", zentaWith({{"model", nullptr}}), Kind::keyNotFound, "model", {}},
      {"bias missing", zentaWith({{"bias", nullptr}}), Kind::keyNotFound, "bias", {}},
      {"impedanceMode missing", zentaWith({{"impedanceMode", nullptr}}), Kind::keyNotFound,
       "impedanceMode", {}},
      {"model number", zentaWith({{"model", 1}}), Kind::typeMismatch, "String", {"model"}},
      {"model deeply nested", R"({"model":)" + kDeep + "}", Kind::typeMismatch, "String",
       {"model"}},
      {"channels text", zentaWith({{"channels", "O1"}}), Kind::typeMismatch, "Array<String>",
       {"channels"}},
      {"channel label number", zentaWith({{"channels", {"O1", 2, "Fp2", "Fp1"}}}),
       Kind::typeMismatch, "String", {"channels", "Index 1"}},
      {"channel label null", zentaWith({{"channels", {"O1", "O2", nullptr, "Fp1"}}}),
       Kind::valueNotFound, "String", {"channels", "Index 2"}},
      {"gain 8.9", zentaWith({{"gain", {8.9, 8, 8, 8}}}), Kind::typeMismatch, "Int",
       {"gain", "Index 0"}},
      {"gain 8.0", R"({"model":"ZENTA","gain":[8,8.0,8,8],"bias":[true,true,true,true],)"
                   R"("active":[true,true,true,true],"srate":250,"impedanceMode":"OFF"})",
       Kind::typeMismatch, "Int", {"gain", "Index 1"}},
      {"gain 1e3", R"({"model":"ZENTA","gain":[8,8,1e3,8],"bias":[true,true,true,true],)"
                   R"("active":[true,true,true,true],"srate":250,"impedanceMode":"OFF"})",
       Kind::typeMismatch, "Int", {"gain", "Index 2"}},
      {"gain 2^63, one above the signed 64-bit range",
       zentaWith({{"gain", {8, 8, 8, 9223372036854775808ULL}}}), Kind::typeMismatch, "Int",
       {"gain", "Index 3"}},
      {"gain 2^64 + 8, beyond unsigned 64 bits",
       R"({"model":"ZENTA","gain":[8,8,8,18446744073709551624],)"
       R"("bias":[true,true,true,true],"active":[true,true,true,true],)"
       R"("srate":250,"impedanceMode":"OFF"})",
       Kind::typeMismatch, "Int", {"gain", "Index 3"}},
      {"srate one below the signed 64-bit range",
       R"({"model":"ZENTA","gain":[8,8,8,8],"bias":[true,true,true,true],)"
       R"("active":[true,true,true,true],"srate":-9223372036854775809,"impedanceMode":"OFF"})",
       Kind::typeMismatch, "Int", {"srate"}},
      {"gain text", zentaWith({{"gain", {8, "8", 8, 8}}}), Kind::typeMismatch, "Int",
       {"gain", "Index 1"}},
      {"gain null element", zentaWith({{"gain", {8, 8, nullptr, 8}}}), Kind::valueNotFound,
       "Int", {"gain", "Index 2"}},
      {"gain object", zentaWith({{"gain", {{"a", 1}}}}), Kind::typeMismatch, "Array<Int>",
       {"gain"}},
      {"bias number", zentaWith({{"bias", {1, true, true, true}}}), Kind::typeMismatch, "Bool",
       {"bias", "Index 0"}},
      {"active text", zentaWith({{"active", {true, true, true, "true"}}}), Kind::typeMismatch,
       "Bool", {"active", "Index 3"}},
      {"srate fraction", zentaWith({{"srate", 250.5}}), Kind::typeMismatch, "Int", {"srate"}},
      {"srate text", zentaWith({{"srate", "250"}}), Kind::typeMismatch, "Int", {"srate"}},
      {"impedanceMode number", zentaWith({{"impedanceMode", 1}}), Kind::typeMismatch, "Bool",
       {"impedanceMode"}},
      {"impedanceMode array", zentaWith({{"impedanceMode", {"OFF"}}}), Kind::typeMismatch,
       "Bool", {"impedanceMode"}},
      {"first faulty member in member order", zentaWith({{"gain", "x"}, {"bias", nullptr}}),
       Kind::typeMismatch, "Array<Int>", {"gain"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Result<DeviceConfig> read = ConfigCodec::fromJson(c.json);
    ASSERT_FALSE(read.has_value());
    const JsonDecodingError* error = read.error().as<JsonDecodingError>();
    ASSERT_NE(error, nullptr) << read.error().description();
    EXPECT_EQ(error->kind(), c.kind) << error->description();
    // The subject means a key or a type depending on the kind, so it is compared only where it
    // applies; for syntax errors it is left empty and not looked at.
    if (c.kind == Kind::keyNotFound) {
      EXPECT_EQ(error->key(), c.subject);
    }
    if (c.kind == Kind::typeMismatch || c.kind == Kind::valueNotFound) {
      EXPECT_EQ(error->type(), c.subject);
    }
    EXPECT_EQ(error->codingPath(), c.codingPath);
  }
}

TEST(ConfigCodecTest, NumberThatIsNoSigned64BitIntegerNamesTheRange) {
  const Result<DeviceConfig> read =
      ConfigCodec::fromJson(replaced(kZentaText, "250", "9223372036854775808"));
  ASSERT_FALSE(read.has_value());
  const JsonDecodingError* error = read.error().as<JsonDecodingError>();
  ASSERT_NE(error, nullptr) << read.error().description();
  // The message must quote the number digit for digit, not wrapped to a negative value or
  // shortened to an exponent form.
  EXPECT_EQ(error->debugDescription(),
            "Expected to decode Int but found the number 9223372036854775808, which is not an "
            "integer from -9223372036854775808 to 9223372036854775807.");
}

TEST(ConfigCodecTest, NullMembersAreValuesNotFound) {
  // merge_patch removes members set to null, so these documents are written out.
  struct Case {
    std::string_view name;
    std::string_view json;
    std::string type;
    Path codingPath;
  };
  // A member that is present but null is reported at its own path as a missing value, unlike an
  // absent member, which is a missing key at the root. The labels are the exception:
  // ReadsTolerantDocuments accepts null for them.
  static const Case kCases[] = {
      {"model", R"({"model":null,"gain":[8,8,8,8],"bias":[true,true,true,true],)"
                R"("active":[true,true,true,true],"srate":250,"impedanceMode":"OFF"})",
       "String", {"model"}},
      {"gain", R"({"model":"ZENTA","gain":null,"bias":[true,true,true,true],)"
               R"("active":[true,true,true,true],"srate":250,"impedanceMode":"OFF"})",
       "Array<Int>", {"gain"}},
      {"srate", R"({"model":"ZENTA","gain":[8,8,8,8],"bias":[true,true,true,true],)"
                R"("active":[true,true,true,true],"srate":null,"impedanceMode":"OFF"})",
       "Int", {"srate"}},
      {"impedanceMode, as the Boolean attempt",
       R"({"model":"ZENTA","gain":[8,8,8,8],"bias":[true,true,true,true],)"
       R"("active":[true,true,true,true],"srate":250,"impedanceMode":null})",
       "Bool", {"impedanceMode"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Result<DeviceConfig> read = ConfigCodec::fromJson(c.json);
    ASSERT_FALSE(read.has_value());
    const JsonDecodingError* error = read.error().as<JsonDecodingError>();
    ASSERT_NE(error, nullptr) << read.error().description();
    EXPECT_EQ(error->kind(), JsonDecodingError::Kind::valueNotFound) << error->description();
    EXPECT_EQ(error->type(), c.type);
    EXPECT_EQ(error->codingPath(), c.codingPath);
  }
}

TEST(ConfigCodecTest, ModeTextNamingNoModeIsCorruptedData) {
  // Names must match exactly: "off" is refused although "OFF" is valid, since case counts.
  for (const char* text : {"HZ_9", "off", "HZ_7.8", ""}) {
    SCOPED_TRACE(text);
    const Result<DeviceConfig> read = ConfigCodec::fromJson(zentaWith({{"impedanceMode", text}}));
    ASSERT_FALSE(read.has_value());
    const JsonDecodingError* error = read.error().as<JsonDecodingError>();
    ASSERT_NE(error, nullptr) << read.error().description();
    // The value has the right JSON type but no meaning, so the kind is dataCorrupted and not
    // typeMismatch.
    EXPECT_EQ(error->kind(), JsonDecodingError::Kind::dataCorrupted);
    EXPECT_EQ(error->codingPath(), Path{"impedanceMode"});
    EXPECT_EQ(error->debugDescription(), "unknown impedanceMode \"" + std::string(text) + "\"");
  }
}

// These documents have the right shape, so they pass decoding and fail on their values. The order
// is model, rate, the lengths of gain, bias and active, and last the gains channel by channel;
// cases with several faults show which is reported first.
TEST(ConfigCodecTest, LimitsAreCheckedInOrderAsCodecErrors) {
  struct Case {
    std::string_view name;
    std::string json;
    std::string error;  // CodecError::description() of the whole value
  };
  // The expected length of 4 is ZENTA's number of channels. An inactive channel excuses a gain of
  // 0 but not one of 3. For the gains 8, 5, -8, 3 the error names channel 1, the first bad one.
  // Large numbers guard against narrowing before the check: 4294967546 is 2^32 + 250, which cut to
  // 32 bits would pass as the valid rate 250, and 1099511627776 is 2^40, which would turn into 0.
  const Case kCases[] = {
      {"unknown model before everything else",
       zentaWith({{"model", "zenta"}, {"srate", 300}, {"gain", {3}}, {"bias", Json::array()}}),
       R"(unknownModel("zenta"))"},
      {"rate before lengths", zentaWith({{"srate", 300}, {"gain", {8}}, {"bias", {true}}}),
       "unsupportedSampleRate(300)"},
      {"negative rate", zentaWith({{"srate", -250}}), "unsupportedSampleRate(-250)"},
      {"rate beyond 32 bits", zentaWith({{"srate", 4294967546LL}}),
       "unsupportedSampleRate(4294967546)"},
      {"lowest 64-bit rate",
       R"({"model":"ZENTA","gain":[8,8,8,8],"bias":[true,true,true,true],)"
       R"("active":[true,true,true,true],"srate":-9223372036854775808,"impedanceMode":"OFF"})",
       "unsupportedSampleRate(-9223372036854775808)"},
      {"gain length before bias length", zentaWith({{"gain", {8, 8, 8}}, {"bias", {true}}}),
       R"(channelCountMismatch(field: "gain", expected: 4, actual: 3))"},
      {"bias length", zentaWith({{"bias", {true, true, true}}}),
       R"(channelCountMismatch(field: "bias", expected: 4, actual: 3))"},
      {"active length", zentaWith({{"active", {true, true, true, true, true}}}),
       R"(channelCountMismatch(field: "active", expected: 4, actual: 5))"},
      {"length before bad gain", zentaWith({{"gain", {3, 8, 8, 8}}, {"active", {true}}}),
       R"(channelCountMismatch(field: "active", expected: 4, actual: 1))"},
      {"gain 0 on an active channel", zentaWith({{"gain", {8, 0, 8, 8}}}),
       "invalidGain(channel: 1, gain: 0)"},
      {"gain 3 on an inactive channel",
       zentaWith({{"gain", {8, 8, 3, 8}}, {"active", {true, true, false, true}}}),
       "invalidGain(channel: 2, gain: 3)"},
      {"first offending channel", zentaWith({{"gain", {8, 5, -8, 3}}}),
       "invalidGain(channel: 1, gain: 5)"},
      {"gain beyond 32 bits", zentaWith({{"gain", {1099511627776LL, 8, 8, 8}}}),
       "invalidGain(channel: 0, gain: 1099511627776)"},
      // Not folded onto its low 32 bits, the valid gain 8.
      {"gain 2^32 + 8", zentaWith({{"gain", {8, 8, 8, 4294967304LL}}}),
       "invalidGain(channel: 3, gain: 4294967304)"},
      {"gain below the 32-bit range", zentaWith({{"gain", {-2147483649LL, 8, 8, 8}}}),
       "invalidGain(channel: 0, gain: -2147483649)"},
      {"highest 64-bit gain", zentaWith({{"gain", {8, 8, 9223372036854775807LL, 8}}}),
       "invalidGain(channel: 2, gain: 9223372036854775807)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Result<DeviceConfig> read = ConfigCodec::fromJson(c.json);
    ASSERT_FALSE(read.has_value());
    // A JsonDecodingError would give null here, so this also checks that the fault was found in
    // the second layer.
    const CodecError* error = read.error().as<CodecError>();
    ASSERT_NE(error, nullptr) << read.error().description();
    // One comparison covers the kind of error and its values together, since the description
    // spells out both.
    EXPECT_EQ(error->description(), c.error);
  }
}

}  // namespace
}  // namespace moxell
