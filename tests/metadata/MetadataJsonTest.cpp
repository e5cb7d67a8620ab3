/*
 * Pins the exact JSON text written for strings, numbers, channel records, montages and whole
 * stream documents. The first tests feed tables of values to the small writers; the later ones
 * build complete records and compare their toJson output with literals or with golden files.
 * Builder functions supply those records, and several tests share them, so changing one can move a
 * golden text and other expectations together. A separate JSON parser then reads the output back,
 * which checks validity independently of the expected texts. Broken UTF-8 and non-finite numbers
 * are included on purpose, since the writers must still give valid JSON for them.
 */
#include "metadata/MetadataJson.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "metadata/LslContractChannels.h"
#include "metadata/StreamMetadata.h"
#include "platform/text/Text.h"

namespace moxell {
namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;

// JSON has no spelling for NaN or infinity, so the tables below expect null wherever one of these
// is written.
constexpr float kFloatNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kFloatInf = std::numeric_limits<float>::infinity();
constexpr double kDoubleNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kDoubleInf = std::numeric_limits<double>::infinity();

// ---- Text and number forms ----------------------------------------------------------------

struct StringCase {
  const char* name;
  // A view with its own length, so the NUL case can use an sv literal; measured as a C string,
  // that text would end before its first byte.
  std::string_view text;
  std::string_view expected;
};

constexpr StringCase kStringCases[] = {
    {"empty", "", R"("")"},
    {"plain ASCII", "Fp1 / Cz", R"("Fp1 / Cz")"},
    {"the five two-character escapes", "\"\\\t\n\r", R"("\"\\\t\n\r")"},
    {"form feed and backspace as \\u", "\f\b", R"("\u000c\u0008")"},
    {"NUL and U+001F", "\0\x1f"sv, R"("\u0000\u001f")"},
    {"space and U+007F unescaped", " \x7f", "\" \x7f\""},
    {"precomposed e acute", "\u00e9", R"("\u00e9")"},
    {"decomposed e acute", "e\u0301", R"("e\u0301")"},
    {"BMP letters, lower-case hex", "\u20ac\u03b2\uffee", R"("\u20ac\u03b2\uffee")"},
    {"line separator", "\u2028", R"("\u2028")"},
    {"emoji as a surrogate pair", "\U0001F600", R"("\ud83d\ude00")"},
    {"last scalar", "\U0010FFFF", R"("\udbff\udfff")"},
    {"stray continuation byte", "a\x80z", R"("a\ufffdz")"},
    {"byte never used in UTF-8", "\xff", R"("\ufffd")"},
    {"truncated two-byte sequence at the end", "a\xc3", R"("a\ufffd")"},
    {"truncated three-byte sequence is one replacement", "\xe2\x82z", R"("\ufffdz")"},
    {"encoded surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
    {"overlong slash", "\xc0\xaf", R"("\ufffd\ufffd")"},
    {"valid text after a bad byte", "\xfe\u00e9\"", R"("\ufffd\u00e9\"")"},
};

TEST(MetadataJsonTest, JsonStringWritesEveryUtf16UnitByTheEscapeRules) {
  for (const StringCase& c : kStringCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(jsonString(c.text), c.expected);
  }
}

TEST(MetadataJsonTest, JsonStringReadsBackAsTheRepairedText) {
  // Random byte strings weighted towards the interesting bytes: the literal must always parse,
  // and parse to the text with U+FFFD for each ill-formed sequence.
  constexpr unsigned char kBytes[] = {'a', '"', '\\', '\t', '\n', 0x00, 0x1f, 0x7f, 0x80, 0xbf,
                                      0xc2, 0xc3, 0xe2, 0xed, 0xf0, 0xf4, 0x9f, 0x98, 0xff, 0xa9};
  // A fixed seed makes the generator repeat its numbers on each run. The distributions are left to
  // the standard library, so the strings drawn may differ between library implementations; a
  // failure is best reproduced from the traced text.
  std::mt19937 random(12345);
  // The bounds of this distribution are inclusive, hence the minus one to stay inside the array.
  std::uniform_int_distribution<std::size_t> pick(0, std::size(kBytes) - 1);
  std::uniform_int_distribution<int> length(0, 12);
  for (int i = 0; i < 3000; ++i) {
    std::string s;
    // The length is drawn once, before the bytes; a draw of 0 leaves the empty string, which is
    // tested too.
    for (int n = length(random); n > 0; --n) s.push_back(static_cast<char>(kBytes[pick(random)]));
    SCOPED_TRACE(testing::PrintToString(s));
    const std::string literal = jsonString(s);
    // Fatal, because parse on the next line throws on malformed text and would hide the literal
    // that caused it.
    ASSERT_TRUE(nlohmann::json::accept(literal)) << literal;
    // The parser undoes the escapes, surrogate pairs included, so the result must equal the input
    // after the same U+FFFD repair that text::repairedUtf8 makes.
    EXPECT_EQ(nlohmann::json::parse(literal).get<std::string>(), text::repairedUtf8(s));
  }
}

TEST(MetadataJsonTest, JsonStringArray) {
  EXPECT_EQ(jsonStringArray({}), "[]");
  const std::vector<std::string> items = {"Fp1", "a\"b", ""};
  // Items are escaped one by one and joined by a bare comma without spaces; an empty item stays as
  // "" and is not dropped.
  EXPECT_EQ(jsonStringArray(items), R"(["Fp1","a\"b",""])");
}

struct FloatCase {
  float value;
  std::string_view expected;
};

// Whole numbers carry ".0" up to 16777216, which is 2^24, and lose it above: 16777218 and 33554432
// are written bare. Small values are spelled out with zeros, so 1.5e-05 becomes 0.000015. The sign
// of a negative zero is dropped.
const FloatCase kDecimalCases[] = {
    {0.0825f, "0.0825"},
    {12.0f, "12.0"},
    {1.5e-05f, "0.000015"},
    {-2.5e-07f, "-0.00000025"},
    {16777218.0f, "16777218"},
    {0.0f, "0.0"},
    {-0.0f, "0.0"},
    {0.00001f, "0.00001"},
    {-1.5e-05f, "-0.000015"},
    {100.0f, "100.0"},
    {16777216.0f, "16777216.0"},
    {33554432.0f, "33554432"},
    // Shortest digits of the float itself, not of its promotion to double (0.100000001...).
    {0.1f, "0.1"},
    {-29.4367f, "-29.4367"},
    {100.244f, "100.244"},
    {1234.5f, "1234.5"},
    {10000000.0f, "10000000.0"},
    {0.0001f, "0.0001"},
    {9.999999e-05f, "0.00009999999"},
    // Largest float: shortest digits padded with zeros (a fixed layout would print 39 exact
    // digits 340282346638528859811704183484516925440).
    {std::numeric_limits<float>::max(), "340282350000000000000000000000000000000"},
    {-std::numeric_limits<float>::denorm_min(),
     "-0.000000000000000000000000000000000000000000001"},
    {kFloatNan, "null"},
    {kFloatInf, "null"},
    {-kFloatInf, "null"},
};

TEST(MetadataJsonTest, JsonDecimalIsTheShortestFloatTextWithoutExponent) {
  for (const FloatCase& c : kDecimalCases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(jsonDecimal(c.value), c.expected);
    if (std::isfinite(c.value)) {
      // The text reads back as the same float.
      EXPECT_EQ(std::strtof(std::string(c.expected).c_str(), nullptr), c.value);
    }
  }
}

struct DoubleCase {
  double value;
  std::string_view expected;
};

// Unlike the float form, this one may use an exponent. It starts below 0.0001, so 0.0001 stays
// positional and 0.00001 becomes 1e-05, and again above 2^53: 9007199254740992 is written out,
// while the next double, two higher, is 9.007199254740994e+15. Whole numbers in the positional
// range keep a ".0".
const DoubleCase kDoubleCases[] = {
    {250.0, "250.0"},
    {7.8125, "7.8125"},
    {500.0, "500.0"},
    {0.00001, "1e-05"},
    {1.5e-05, "1.5e-05"},
    {0.0001, "0.0001"},
    {0.1, "0.1"},
    {-250.5, "-250.5"},
    {123456.789, "123456.789"},
    {9007199254740992.0, "9007199254740992.0"},  // 2^53, the last positional magnitude
    {9007199254740994.0, "9.007199254740994e+15"},
    {1e16, "1e+16"},
    {1e300, "1e+300"},
    {1e-310, "1e-310"},
    {0.0, "0.0"},
    {-0.0, "0.0"},
    {kDoubleNan, "null"},
    {kDoubleInf, "null"},
    {-kDoubleInf, "null"},
};

TEST(MetadataJsonTest, JsonDoubleIsTheShortestRoundTripText) {
  for (const DoubleCase& c : kDoubleCases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(jsonDouble(c.value), c.expected);
    if (std::isfinite(c.value)) {
      EXPECT_EQ(std::strtod(std::string(c.expected).c_str(), nullptr), c.value);
    }
  }
}

// ---- Records ------------------------------------------------------------------------------

MontageTemplate emptyMontage() {
  // A montage with empty texts and sequences, a zero rate and both flags off, used where a record
  // needs a montage whose content does not matter.
  return MontageTemplate("", "", "", {}, {}, {}, {}, {}, "", "", "", "", "", "", {}, 0, false,
                         false);
}

// A stream in which only the two arguments vary. The other optional members are absent and the
// channel list is empty, so a difference in its document comes from the filters or the versions.
StreamMetadata withFiltersAndVersions(std::optional<StreamMetadata::HardwareFilters> filters,
                                      std::optional<StreamMetadata::Versions> versions) {
  return StreamMetadata(1, "host", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                        std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                        std::move(filters), CapMetadata(std::nullopt, std::nullopt, std::nullopt),
                        {}, std::nullopt, std::nullopt, std::nullopt, {}, std::nullopt,
                        std::nullopt, std::nullopt, std::move(versions));
}

TEST(MetadataJsonTest, ChannelObjects) {
  struct Case {
    const char* name;
    ChannelMetadata channel;
    std::string_view expected;
  };
  // An electrode's own label does not appear in the JSON: the second row holds "Cz" in its
  // location, yet just x, y and z are written. A missing location or hardware is written as null
  // and its key is kept.
  const Case cases[] = {
      {"no location, no hardware",
       ChannelMetadata("Battery", "BATTERY", "pct", std::nullopt, std::nullopt),
       R"({"label":"Battery","type":"BATTERY","unit":"pct","location":null,"hardware":null})"},
      {"location without its label, hardware",
       ChannelMetadata("x\"", "EEG", "kOhm", Electrode("Cz", 0.4009f, -9.167f, 100.244f),
                       ElectrodeHardware("M", "C", "\u00e9", "Pins")),
       R"({"label":"x\"","type":"EEG","unit":"kOhm","location":{"x":0.4009,"y":-9.167,)"
       R"("z":100.244},"hardware":{"manufacturer":"M","coupling":"C","material":"\u00e9",)"
       R"("surface":"Pins"}})"},
      {"non-finite coordinates",
       ChannelMetadata("N", "EEG", "microvolts", Electrode("N", kFloatNan, kFloatInf, -0.0f),
                       std::nullopt),
       R"({"label":"N","type":"EEG","unit":"microvolts","location":{"x":null,"y":null,"z":0.0},)"
       R"("hardware":null})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Compared as text and not as parsed JSON, so key order, spacing and number spelling are fixed
    // as well.
    EXPECT_EQ(c.channel.toJson(), c.expected);
  }
}

TEST(MetadataJsonTest, MontageWithEmptySequencesWritesEmptyArrays) {
  EXPECT_EQ(emptyMontage().toJson(),
            R"({"device":"","template":"","template_name":"","channels":[],"active":[],"pin":[],)"
            R"("bias":[],"gain":[],"reference":"","ground":"","cap_manufacturer":"",)"
            R"("cap_model":"","electrode_coupling":"","electrode_material":"",)"
            R"("electrode_pad_channels":[],"srate":0,"impedance_mode":false,"test_signal":false})");
}

TEST(MetadataJsonTest, VendorBlockArrays) {
  // Includes a negative and a zero gain, which must be written as they are: the writer applies no
  // range check and skips no entry.
  const MoxellMetadata vendor("t", "p", emptyMontage(), {"F3", "C\u00e9"}, {8, -1, 0, 24});
  EXPECT_EQ(vendor.biasChannelsJson(), R"(["F3","C\u00e9"])");
  EXPECT_EQ(vendor.gainJson(), "[8,-1,0,24]");
  const MoxellMetadata empty("t", "p", emptyMontage(), {}, {});
  EXPECT_EQ(empty.biasChannelsJson(), "[]");
  EXPECT_EQ(empty.gainJson(), "[]");
  // The montage goes in as a nested object, spliced in exactly as its own toJson returns it, and
  // not as a quoted string with escapes.
  EXPECT_EQ(vendor.toJson(), R"({"template_name":"t","template":"p","template_json":)" +
                                 emptyMontage().toJson() +
                                 R"(,"bias_channels":["F3","C\u00e9"],"gain":[8,-1,0,24]})");
}

TEST(MetadataJsonTest, HardwareFiltersAndVersionsInEntryOrderWithEscapedTexts) {
  using Filters = StreamMetadata::HardwareFilters;
  using Versions = StreamMetadata::Versions;
  struct Case {
    const char* name;
    std::optional<Filters> filters;
    std::optional<Versions> versions;
    // Tells absent from empty: no value means the stream has no filters at all, while "{}" means a
    // filter list that is present without entries.
    std::optional<std::string_view> filtersJson;
    std::string_view documentTail;  // from "hardware_filters" to "cap", and from "versions" on
  };
  // The names are deliberately out of alphabetical order, notch before hp and z before a, so a
  // container that sorts its keys would fail. A filter without parameters still gets an empty
  // object.
  const Case cases[] = {
      {"both absent", std::nullopt, std::nullopt, std::nullopt,
       R"("hardware_filters":null|"versions":null,"lsl":null})"},
      {"both present and empty", Filters{}, Versions{}, "{}",
       R"("hardware_filters":{}|"versions":{},"lsl":null})"},
      {"a filter without parameters", Filters{{"notch", {}}, {"hp", {{"hz", "0.5"}}}},
       Versions{{"z", "1"}, {"a", "2"}}, R"({"notch":{},"hp":{"hz":"0.5"}})",
       R"("hardware_filters":{"notch":{},"hp":{"hz":"0.5"}}|"versions":{"z":"1","a":"2"},)"
       R"("lsl":null})"},
      {"escaped keys and values", Filters{{"n\"", {{"\u00e9", "\t"}}}},
       Versions{{"app\\", "1.0 \U0001F600"}}, R"({"n\"":{"\u00e9":"\t"}})",
       R"("hardware_filters":{"n\"":{"\u00e9":"\t"}}|"versions":{"app\\":"1.0 \ud83d\ude00"},)"
       R"("lsl":null})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const StreamMetadata stream = withFiltersAndVersions(c.filters, c.versions);
    EXPECT_EQ(stream.hardwareFiltersJson(),
              c.filtersJson ? std::optional<std::string>(*c.filtersJson) : std::nullopt);
    const std::string document = stream.toJson();
    const std::string_view tail = c.documentTail;
    // The bar separates two fragments of the document that are not adjacent in it and occurs in
    // neither. For the first case they are "hardware_filters":null and then
    // "versions":null,"lsl":null with the closing brace.
    const std::string_view filtersPart = tail.substr(0, tail.find('|'));
    const std::string_view versionsPart = tail.substr(tail.find('|') + 1);
    // Appending the cap key to the searched text makes sure the filters value ends there and that
    // cap comes directly after it.
    EXPECT_NE(document.find(std::string(filtersPart) + R"(,"cap":)"), std::string::npos)
        << document;
    // The versions fragment must close the document, which also fixes lsl as the last key, written
    // as null.
    EXPECT_TRUE(std::string_view(document).ends_with(versionsPart)) << document;
  }
}

// ---- Whole documents ----------------------------------------------------------------------

std::vector<std::string> grandoLabels() {
  // The order matters, because the 32-channel builder picks channels by index: 0 is P8, 5 is F4,
  // 16 is T8 and 20 is PO4. Reordering the labels changes which channels are inactive or biased
  // there.
  return {"P8",  "O2",  "P4",  "C4",  "F8",  "F4",  "Oz",  "Cz",  "Fz",  "Pz",  "F3",
          "O1",  "P7",  "C3",  "P3",  "F7",  "T8",  "FC6", "CP6", "CP2", "PO4", "FC2",
          "AF4", "POz", "AFz", "AF3", "FC1", "FC5", "T7",  "CP1", "CP5", "PO3"};
}

// An 8-channel headset streaming its test signal at 500 Hz with accelerometer and digital input,
// device information known, one host entry in the version table.
StreamMetadata eightChannelDocument() {
  const std::vector<std::string> labels = {"F3", "F4", "C3", "C4", "P3", "P4", "O1", "O2"};
  // Sequences run parallel to the labels. The single true bias flag is at index 0, which is F3,
  // and has to agree with the bias list {"F3"} given to the vendor block below; nothing here
  // derives one from the other.
  const MontageTemplate montage(
      "Moxell", "piko", "template_piko", labels, std::vector<bool>(8, true), {0, 1, 2, 3, 4, 5, 6, 7},
      {true, false, false, false, false, false, false, false}, std::vector<std::int64_t>(8, 8),
      "Fp1", "Fp2", "Tervanix", "Moxell CAP", "Dry", "Gold-plated", {"Fp1", "Fp2"}, 500, false,
      true);
  return StreamMetadata(
      1, "device", "Tervanix", "PIKO", "PIKO_V2", "SN-0042", "2.1.0", "B", 500.0, "Fp1", "Fp2",
      StreamMetadata::HardwareFilters{}, CapMetadata("Tervanix", "Moxell CAP", "10-05"),
      lslContractChannels(labels, true, false, false, true), "standard_1005", true, false, {},
      MoxellMetadata("template_piko", "piko", montage, {"F3"}, std::vector<std::int64_t>(8, 8)),
      false, 24,
      StreamMetadata::Versions{{"recorder", "3.2.1"}, {"moxell_kit", "1.0.0"}, {"contract", "1"}});
}

// A 32-channel headset measuring impedance at 1000 Hz with accelerometer and gyroscope, two
// inactive channels (one of them biased), no device information, hardware filters, and host
// version entries with texts that need escapes.
StreamMetadata thirtyTwoChannelDocument() {
  const std::vector<std::string> labels = grandoLabels();
  std::vector<bool> active(32, true);
  // Index 5, F4, is switched off here and also biased below. The vendor block lists just P8 and T8
  // as bias channels, so the montage keeps the flag of an inactive channel while the vendor list
  // leaves it out.
  active[5] = false;
  active[20] = false;
  std::vector<bool> bias(32, false);
  bias[0] = true;
  bias[5] = true;
  bias[16] = true;
  std::vector<std::int64_t> gain(32, 8);
  for (int i = 0; i < 4; ++i) gain[static_cast<std::size_t>(i)] = 12;
  gain[30] = 24;
  gain[31] = 24;
  std::vector<std::int64_t> pin;
  std::vector<std::int64_t> activeGain;
  for (std::size_t i = 0; i < 32; ++i) {
    pin.push_back(static_cast<std::int64_t>(i));
    // Collects the gains of active channels only. Two of the 32 are off and both have gain 8,
    // which leaves 30 entries: four of 12, twenty-four of 8 and two of 24. The montage still
    // receives all 32 gains, so the two arrays in the document differ in length.
    if (active[i]) activeGain.push_back(gain[i]);
  }
  const MontageTemplate montage("Moxell", "grando", "template_grando", labels, active, pin, bias,
                                gain, "Fp1", "Fp2", "Tervanix", "Moxell CAP", "Dry",
                                "Gold-plated", {"Fp1", "Fp2"}, 1000, true, false);
  StreamMetadata::Versions versions{{"contract", "0"}, {"host \"app\"", "1.0 \u03b2"}};
  // These calls come after the host's entries are in place, so the golden text also fixes where
  // entries set later end up among them.
  versions.set(MetadataKeys::kitVersion, "1.0.0");
  versions.set(MetadataKeys::contract, std::string(StreamMetadata::contractVersion));
  return StreamMetadata(
      1, "device", "Tervanix", "GRANDO", "GRANDO", std::nullopt, std::nullopt, std::nullopt,
      1000.0, "Fp1", "Fp2",
      StreamMetadata::HardwareFilters{
          {"highpass", {{"type", "butterworth"}, {"cutoff_hz", "0.5"}}}, {"notch", {}}},
      CapMetadata("Tervanix", "Moxell CAP", "10-05"),
      lslContractChannels(labels, true, true, true, false), "standard_1005", false, true, {},
      MoxellMetadata("template_grando", "grando", montage, {"P8", "T8"}, activeGain), false, 24,
      versions);
}

// Every optional member absent; one channel of its own and two not-applicable texts.
StreamMetadata allOptionalsAbsentDocument() {
  // The cap is a required object even here; its three members are what is absent. The channel and
  // the two not-applicable texts keep those arrays from being empty.
  return StreamMetadata(1, "host", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                        std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                        std::nullopt, CapMetadata(std::nullopt, std::nullopt, std::nullopt),
                        {ChannelMetadata("Marker", "MARKER", "value", std::nullopt, std::nullopt)},
                        std::nullopt, std::nullopt, std::nullopt, {"location", "versions"},
                        std::nullopt, std::nullopt, std::nullopt, std::nullopt);
}

// Returns a golden file's bytes less one final newline, which an editor may add and the writers do
// not produce. Binary mode keeps line endings untouched. A missing file is reported as a non-fatal
// failure, since the fatal macros need a function returning void; the caller then compares with an
// empty text and fails too.
std::string golden(const char* name) {
  std::ifstream file(std::string(MOXELL_METADATA_GOLDEN_DIR) + "/" + name, std::ios::binary);
  EXPECT_TRUE(file.good()) << "missing golden file " << name;
  std::ostringstream content;
  content << file.rdbuf();
  std::string text = content.str();
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// The top-level keys in the order they are written. They are compared as a sequence, so adding,
// removing or moving a member means changing this list along with the golden files.
constexpr std::string_view kStreamKeys[] = {
    "schema_version", "origin",           "manufacturer",     "model",
    "model_variant",  "serial_number",    "firmware_version", "hardware_version",
    "sampling_rate",  "reference",        "ground",           "hardware_filters",
    "cap",            "channels",         "location_source",  "test_signal",
    "impedance_mode", "not_applicable",   "moxell",           "can_drop_samples",
    "precision_bits", "versions",         "lsl"};

TEST(MetadataJsonTest, StreamDocumentsMatchTheirGoldenTextByteForByte) {
  struct Case {
    const char* file;
    StreamMetadata stream;
  };
  const Case cases[] = {
      {"stream_8ch.json", eightChannelDocument()},
      {"stream_32ch.json", thirtyTwoChannelDocument()},
      {"stream_all_absent.json", allOptionalsAbsentDocument()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string document = c.stream.toJson();
    EXPECT_EQ(document, golden(c.file));
    // The ordered variant keeps keys as they stand in the document; the default json type sorts
    // them and would make the order check meaningless.
    const auto parsed = nlohmann::ordered_json::parse(document);
    std::vector<std::string> keys;
    for (const auto& [key, value] : parsed.items()) keys.push_back(key);
    EXPECT_EQ(keys, std::vector<std::string>(std::begin(kStreamKeys), std::end(kStreamKeys)));
    EXPECT_TRUE(parsed["lsl"].is_null());
  }
}

TEST(MetadataJsonTest, AllOptionalMembersAbsentAreNull) {
  const auto parsed = nlohmann::json::parse(allOptionalsAbsentDocument().toJson());
  // Eighteen of the 23 top-level keys. The other five, schema_version, origin, cap, channels and
  // not_applicable, hold a value even when each optional member is absent.
  for (const char* key : {"manufacturer", "model", "model_variant", "serial_number",
                          "firmware_version", "hardware_version", "sampling_rate", "reference",
                          "ground", "hardware_filters", "location_source", "test_signal",
                          "impedance_mode", "moxell", "can_drop_samples", "precision_bits",
                          "versions", "lsl"}) {
    SCOPED_TRACE(key);
    // at throws for a key that isn't there, so this separates a member written as null from one
    // left out of the document.
    EXPECT_TRUE(parsed.at(key).is_null());
  }
  for (const char* key : {"manufacturer", "name", "labelscheme"}) {
    SCOPED_TRACE(key);
    EXPECT_TRUE(parsed.at("cap").at(key).is_null());
  }
}

// A record a host could build with broken texts and numbers: the document must still parse.
StreamMetadata hostileDocument() {
  // The sequences have unequal lengths, two channel names against one entry in the others, so a
  // writer that indexed them all by channel count would read past an end. The smallest 64-bit
  // integer is spelled as a subtraction because its magnitude alone doesn't fit a signed long long
  // literal.
  const MontageTemplate montage("\xff", "\xc3", "t\x80", {"\xed\xa0\x80", "ok"}, {true},
                                {-9223372036854775807LL - 1}, {false}, {9223372036854775807LL},
                                "\"", "\\", "\t", "\n", "\r", "\f", {"\x01"}, -1, true, true);
  // The model is a string of one NUL byte, which needs the s suffix: as a plain literal it would
  // arrive empty. Other texts mix stray, truncated, overlong and out-of-range UTF-8 with control
  // characters, and the sampling rate is NaN.
  return StreamMetadata(
      -7, "\xfe", "\U0001F600", "\0"s, "\x7f", "\u2028", "\xe2\x82", "", kDoubleNan, "\x1b", "",
      StreamMetadata::HardwareFilters{{"\xff", {{"\xc0", "\xaf"}}}},
      CapMetadata("\xf4\x90\x80\x80", "", std::nullopt),
      {ChannelMetadata("\xff", "\xfe", "\xfd", Electrode("x", kFloatNan, kFloatInf, -kFloatInf),
                       ElectrodeHardware("\xc1", "\xf5", "\xf8", "\x80\x80"))},
      "\xe0\x80", true, false, {"\xf0\x9f"},
      MoxellMetadata("\xee", "\xef\xbf", montage, {"\xff"}, {-1}), true, -24,
      StreamMetadata::Versions{{"\xff", "\xfe"}});
}

TEST(MetadataJsonTest, EveryWriterProducesValidJson) {
  const StreamMetadata streams[] = {eightChannelDocument(), thirtyTwoChannelDocument(),
                                    allOptionalsAbsentDocument(), hostileDocument(),
                                    withFiltersAndVersions(std::nullopt, std::nullopt)};
  for (const StreamMetadata& stream : streams) {
    // The nested writers are checked on their own as well as inside the document, since each can
    // be called directly.
    std::vector<std::string> documents = {stream.toJson()};
    // Absent filters give no text at all, not "null", so there is nothing to parse for such a
    // stream.
    if (auto filters = stream.hardwareFiltersJson()) documents.push_back(*filters);
    for (const ChannelMetadata& channel : stream.channels()) documents.push_back(channel.toJson());
    if (const auto& vendor = stream.moxell()) {
      documents.push_back(vendor->toJson());
      documents.push_back(vendor->templateJson().toJson());
      documents.push_back(vendor->biasChannelsJson());
      documents.push_back(vendor->gainJson());
    }
    for (const std::string& document : documents) {
      SCOPED_TRACE(document);
      EXPECT_TRUE(nlohmann::json::accept(document));
      // dump() refuses invalid UTF-8, so this also shows that every string decoded cleanly.
      EXPECT_NO_THROW(nlohmann::json::parse(document).dump());
    }
  }
}

TEST(MetadataJsonTest, HostileRecordKeepsItsNumbersAndNullsItsNonFiniteValues) {
  const auto parsed = nlohmann::json::parse(hostileDocument().toJson());
  EXPECT_EQ(parsed.at("schema_version"), -7);
  EXPECT_TRUE(parsed.at("sampling_rate").is_null());
  EXPECT_EQ(parsed.at("precision_bits"), -24);
  EXPECT_EQ(parsed.at("channels").at(0).at("location"),
            nlohmann::json::parse(R"({"x":null,"y":null,"z":null})"));
  // Read as a 64-bit integer and compared at the extreme ends of the range. A writer that went
  // through double would round the largest value, because a double holds integers exactly only up
  // to 2^53.
  EXPECT_EQ(parsed.at("moxell").at("template_json").at("pin").at(0).get<std::int64_t>(),
            std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(parsed.at("moxell").at("template_json").at("gain").at(0).get<std::int64_t>(),
            std::numeric_limits<std::int64_t>::max());
  // The NUL must survive as an escape and come back as a string of length one, neither cut off nor
  // replaced.
  EXPECT_EQ(parsed.at("model").get<std::string>(), "\0"s);
  // The lone byte FE is no valid UTF-8, so it comes back as exactly one replacement character.
  EXPECT_EQ(parsed.at("origin").get<std::string>(), "\ufffd");
}

}  // namespace
}  // namespace moxell
