/*
 * Turns metadata records into JSON by appending to one string that is passed down by reference.
 * ObjectWriter supplies the braces, commas and keys, and its key() hands back that same string, so
 * nested values are written in place without temporary documents. Non-integer numbers are first
 * printed by std::to_chars in scientific form, then split and laid out again by the rules for
 * their type. The public functions and record members at the end create the string and call the
 * matching append function. A nested object must be closed before its parent writes another key.
 */
#include "metadata/MetadataJson.h"

#include <charconv>
#include <cmath>
#include <cstddef>
#include <optional>
#include <system_error>
#include <vector>

#include "metadata/ChannelMetadata.h"
#include "metadata/MontageTemplate.h"
#include "metadata/MoxellMetadata.h"
#include "metadata/StreamMetadata.h"
#include "platform/text/Text.h"

namespace moxell {

namespace {

// ---- Numbers ------------------------------------------------------------------------------

// The shortest round-trip digits of a finite, non-zero value in scientific form, as std::to_chars
// writes them ("-1.5e-05", "3.3554432e+07", "1e+16"): the overload for the value's own type,
// so a float gets the digits of a float.
template <typename T>
std::string_view scientificText(T x, char (&buf)[64]) {
  // The returned view points into the caller's buf, which must outlive it. 64 characters are
  // ample: a long double-precision case such as "-2.2250738585072014e-308" takes 24.
  const std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  return std::string_view(buf, static_cast<std::size_t>(r.ptr - buf));
}

// The parts of a scientific text: sign, the significant digits without the point, and the
// decimal exponent of the first digit.
struct Scientific {
  bool negative = false;
  std::string_view mantissa;  // "1.5" (with its point, without its sign)
  int exponent = 0;
};

// Reads an exponent as a signed decimal integer ("+07", "-5"); 0 when empty or not an integer.
int parseExponent(std::string_view s) {
  bool negative = false;
  // std::from_chars accepts no leading plus sign, so the sign is taken off by hand: "+07" is
  // parsed as "07" and gives 7.
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  int value = 0;
  const std::from_chars_result r = std::from_chars(s.data(), s.data() + s.size(), value);
  // The parse must also reach the end of the text, so that "7x" counts as a failure instead of
  // giving 7.
  if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size()) return 0;
  return negative ? -value : value;
}

// Splits "-1.5e-05" into negative, mantissa "1.5" and exponent -5. Without an exponent letter the
// whole text is the mantissa and the exponent is 0. The mantissa is a view into the argument, so
// the result is usable only while that text lives.
Scientific splitScientific(std::string_view text) {
  Scientific out;
  const std::size_t e = text.find_first_of("eE");
  std::string_view mantissa = text.substr(0, e);
  out.exponent = e == std::string_view::npos ? 0 : parseExponent(text.substr(e + 1));
  if (!mantissa.empty() && mantissa.front() == '-') {
    out.negative = true;
    mantissa.remove_prefix(1);
  }
  out.mantissa = mantissa;
  return out;
}

// Turns "7.8125" into "78125", so that callers can count the digits and set a new point by index.
void appendDigitsWithoutPoint(std::string& out, std::string_view mantissa) {
  for (char c : mantissa) {
    if (c != '.') out.push_back(c);
  }
}

// Positional layout of shortest digits whose first digit has the decimal exponent `exponent`,
// always with at least one digit after the point ("250.0", "7.8125", "0.0825").
void appendPositional(std::string& out, const Scientific& s) {
  std::string digits;
  appendDigitsWithoutPoint(digits, s.mantissa);
  const auto m = static_cast<int>(digits.size());
  if (s.negative) out.push_back('-');
  // Value below 1: the point is followed by -exponent - 1 zeros. "8.25e-02" has exponent -2, hence
  // one zero and "0.0825".
  if (s.exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-s.exponent - 1), '0');
    out += digits;
  } else if (s.exponent >= m - 1) {
    // The digits end at or before the units place, so zeros fill the gap. "2.5e+02" has two digits
    // and exponent 2: one zero is added, then ".0", giving "250.0".
    out += digits;
    out.append(static_cast<std::size_t>(s.exponent - (m - 1)), '0');
    out += ".0";
  } else {
    // The point falls inside the digits. "7.8125e+00" has exponent 0, so one digit goes in front.
    // The exponent is at most m - 2 here, which leaves at least one digit behind the point.
    const auto intDigits = static_cast<std::size_t>(s.exponent + 1);
    out.append(digits, 0, intDigits);
    out.push_back('.');
    out.append(digits, intDigits);
  }
}

void appendJsonDouble(std::string& out, double x) {
  // Must come before the formatting, since std::to_chars would write "nan" or "inf", which JSON
  // does not have.
  if (!std::isfinite(x)) {
    out += "null";
    return;
  }
  // Negative zero compares equal to 0.0 as well, so its sign is dropped here.
  if (x == 0.0) {
    out += "0.0";
    return;
  }
  char buf[64];
  const std::string_view text = scientificText(x, buf);
  const Scientific s = splitScientific(text);
  constexpr double kPositionalMax = 9007199254740992.0;  // 2^53
  // Both limits are inclusive for the positional form: 0.0001 has exponent -4 and stays
  // positional, 0.00001 becomes "1e-05", and 2^53 itself is written "9007199254740992.0".
  if (s.exponent < -4 || std::fabs(x) > kPositionalMax) {
    out += text;  // to_chars's scientific form is already the exponent layout wanted here
  } else {
    appendPositional(out, s);
  }
}

// Turns a decimal text with exponent into the same value without one: the significant digits,
// shifted by the exponent, zeros filled in, no decimal point when the value is whole.
void appendExpanded(std::string& out, std::string_view text) {
  const Scientific s = splitScientific(text);
  const std::size_t point = s.mantissa.find('.');
  // p counts the mantissa digits in front of its point, and q below is where the point lands among
  // the digits once the exponent is applied.
  const int p = static_cast<int>(point == std::string_view::npos ? s.mantissa.size() : point);
  std::string digits;
  appendDigitsWithoutPoint(digits, s.mantissa);
  const auto m = static_cast<int>(digits.size());
  const int q = p + s.exponent;
  if (s.negative) out.push_back('-');
  // "1.5e-05" has p = 1 and q = -4: four zeros follow the point, giving "0.000015".
  if (q <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-q), '0');
    out += digits;
  } else if (q < m) {
    out.append(digits, 0, static_cast<std::size_t>(q));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(q));
  } else {
    // The point lands at or behind the last digit, so none is written. "3.3554432e+07" has q = 8
    // and 8 digits and needs no filling; "1e+10" has q = 11 and gets ten zeros.
    out += digits;
    out.append(static_cast<std::size_t>(q - m), '0');
  }
}

// The parameter must stay a float: 0.1f gives "0.1" here, but promoted to double it would give
// "0.10000000149011612".
void appendJsonDecimal(std::string& out, float x) {
  if (!std::isfinite(x)) {
    out += "null";
    return;
  }
  if (x == 0.0f) {
    out += "0.0";
    return;
  }
  char buf[64];
  const std::string_view text = scientificText(x, buf);
  const Scientific s = splitScientific(text);
  constexpr float kPositionalMax = 16777216.0f;  // 2^24
  // Same lower limit as in appendJsonDouble, but outside the range the value is expanded instead
  // of keeping its exponent. 2^24 itself still goes the positional way and so keeps its ".0".
  if (s.exponent < -4 || std::fabs(x) > kPositionalMax) {
    appendExpanded(out, text);
  } else {
    appendPositional(out, s);
  }
}

void appendInteger(std::string& out, std::int64_t v) {
  // The longest 64-bit value, "-9223372036854775808", takes 20 characters, so the conversion fits.
  char buf[24];
  const std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// ---- Texts --------------------------------------------------------------------------------

constexpr char kHex[] = "0123456789abcdef";

void appendUnit(std::string& out, char16_t u) {
  switch (u) {
    case u'\t': out += "\\t"; return;
    case u'\n': out += "\\n"; return;
    case u'\r': out += "\\r"; return;
    case u'"': out += "\\\""; return;
    case u'\\': out += "\\\\"; return;
    default: break;
  }
  if (u >= 0x20 && u <= 0x7F) {
    out.push_back(static_cast<char>(u));
    return;
  }
  // The shifts pick the four hexadecimal digits from the highest down: 0x00E9 gives 0, 0, e, 9.
  // The array has no terminating null, hence the explicit length in the append.
  const char escape[6] = {'\\', 'u', kHex[(u >> 12) & 0xF], kHex[(u >> 8) & 0xF],
                          kHex[(u >> 4) & 0xF], kHex[u & 0xF]};
  out.append(escape, sizeof escape);
}

void appendJsonString(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t i = 0;
  // ASCII bytes are UTF-16 units of their own; the common case never leaves this loop, and runs
  // of bytes written as themselves are copied in one piece.
  while (i < s.size()) {
    std::size_t run = i;
    while (run < s.size()) {
      const auto b = static_cast<unsigned char>(s[run]);
      // Stops at the same characters that appendUnit would escape, so a copied run equals what
      // unit-by-unit output would give. 0x7F passes unchanged in both.
      if (b < 0x20 || b >= 0x80 || b == '"' || b == '\\') break;
      ++run;
    }
    out.append(s.data() + i, run - i);
    i = run;
    // Going on past this test means that the byte at i is ASCII and needs an escape. The cast
    // matters where char is signed: 0xC3 would otherwise be negative and fail the comparison with
    // 0x80.
    if (i == s.size() || static_cast<unsigned char>(s[i]) >= 0x80) break;
    appendUnit(out, static_cast<char16_t>(s[i]));
    ++i;
  }
  // After the first non-ASCII byte the whole rest goes through UTF-16, including later ASCII text,
  // which appendUnit writes in the same form as the loop above.
  if (i < s.size()) {
    // Everything before i was ASCII, so i starts a fresh sequence and the lossy decoding of the
    // rest equals that of the whole text from here on.
    for (char16_t u : text::utf16Units(s.substr(i))) appendUnit(out, u);
  }
  out.push_back('"');
}

// ---- Structure ----------------------------------------------------------------------------

// Writes "key": (with a leading comma for every member but the first).
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) { out_.push_back('{'); }
  // The closing brace is written when the writer leaves its scope, so the scope of the variable
  // decides where the object ends in the text.
  ~ObjectWriter() { out_.push_back('}'); }
  // A copy would add a second closing brace on destruction.
  ObjectWriter(const ObjectWriter&) = delete;
  ObjectWriter& operator=(const ObjectWriter&) = delete;

  // Leaves the object waiting for a value: the caller must append exactly one to the returned
  // string before the next key() or the end of the writer.
  std::string& key(std::string_view k) {
    if (!first_) out_.push_back(',');
    first_ = false;
    appendJsonString(out_, k);
    out_.push_back(':');
    return out_;
  }

  void text(std::string_view k, std::string_view v) { appendJsonString(key(k), v); }
  void optionalText(std::string_view k, const std::optional<std::string>& v) {
    // The key goes out before the test, so an absent value still leaves its member in place.
    std::string& out = key(k);
    if (v) {
      appendJsonString(out, *v);
    } else {
      out += "null";
    }
  }
  void boolean(std::string_view k, bool v) { key(k) += v ? "true" : "false"; }
  void optionalBoolean(std::string_view k, const std::optional<bool> v) {
    // Emptiness is tested first, because reading *v from an empty optional is undefined.
    key(k) += !v ? "null" : *v ? "true" : "false";
  }
  void integer(std::string_view k, std::int64_t v) { appendInteger(key(k), v); }
  void optionalInteger(std::string_view k, const std::optional<std::int64_t> v) {
    std::string& out = key(k);
    if (v) {
      appendInteger(out, *v);
    } else {
      out += "null";
    }
  }

 private:
  // The string is shared, not owned; it must outlive the writer, and nested writers append to the
  // same one.
  std::string& out_;
  bool first_ = true;
};

void appendStringArray(std::string& out, std::span<const std::string> items) {
  out.push_back('[');
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out.push_back(',');
    appendJsonString(out, items[i]);
  }
  out.push_back(']');
}

// std::vector<bool> packs its elements and offers no contiguous bool storage, so it cannot be
// passed as a span like the other sequences.
void appendBooleanArray(std::string& out, const std::vector<bool>& items) {
  out.push_back('[');
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out.push_back(',');
    out += items[i] ? "true" : "false";
  }
  out.push_back(']');
}

void appendIntegerArray(std::string& out, std::span<const std::int64_t> items) {
  out.push_back('[');
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out.push_back(',');
    appendInteger(out, items[i]);
  }
  out.push_back(']');
}

void appendTextMap(std::string& out, const OrderedMap<std::string>& map) {
  ObjectWriter object(out);
  for (const auto& entry : map.entries()) object.text(entry.key(), entry.value());
}

void appendHardwareFilters(std::string& out, const StreamMetadata::HardwareFilters& filters) {
  ObjectWriter object(out);
  // Two levels of objects: the filter's key belongs to the outer one, and appendTextMap opens and
  // closes the inner one before the next filter is reached.
  for (const auto& filter : filters.entries()) appendTextMap(object.key(filter.key()), filter.value());
}

void appendChannel(std::string& out, const ChannelMetadata& channel) {
  ObjectWriter object(out);
  object.text("label", channel.label());
  object.text("type", channel.type());
  object.text("unit", channel.unit());
  std::string& location = object.key("location");
  if (const std::optional<Electrode>& e = channel.location()) {
    // xyz ends with this branch, so its brace is written before the "hardware" key below. Declared
    // in the outer scope, it would close too late and break the nesting.
    ObjectWriter xyz(location);
    appendJsonDecimal(xyz.key("x"), e->x());
    appendJsonDecimal(xyz.key("y"), e->y());
    appendJsonDecimal(xyz.key("z"), e->z());
  } else {
    location += "null";
  }
  std::string& hardware = object.key("hardware");
  if (const std::optional<ElectrodeHardware>& h = channel.hardware()) {
    ObjectWriter fields(hardware);
    fields.text("manufacturer", h->manufacturer());
    fields.text("coupling", h->coupling());
    fields.text("material", h->material());
    fields.text("surface", h->surface());
  } else {
    hardware += "null";
  }
}

// The order of the calls is the member order of the object, so moving a line changes the output;
// the member numbers given with MetadataKeys count along this list.
void appendMontage(std::string& out, const MontageTemplate& m) {
  ObjectWriter object(out);
  object.text("device", m.device());
  object.text("template", m.template_());
  object.text("template_name", m.templateName());
  appendStringArray(object.key("channels"), m.channels());
  appendBooleanArray(object.key("active"), m.active());
  appendIntegerArray(object.key("pin"), m.pin());
  appendBooleanArray(object.key("bias"), m.bias());
  appendIntegerArray(object.key("gain"), m.gain());
  object.text("reference", m.reference());
  object.text("ground", m.ground());
  object.text("cap_manufacturer", m.capManufacturer());
  object.text(MetadataKeys::capModel, m.capModel());
  object.text("electrode_coupling", m.electrodeCoupling());
  object.text("electrode_material", m.electrodeMaterial());
  appendStringArray(object.key("electrode_pad_channels"), m.electrodePadChannels());
  object.integer(MetadataKeys::srate, m.srate());
  object.boolean("impedance_mode", m.impedanceMode());
  object.boolean("test_signal", m.testSignal());
}

// The template identifier and name come from the block's own fields and appear again inside the
// nested montage. The two sources are not compared, and the two keys stand here in the opposite
// order to the montage's.
void appendVendorBlock(std::string& out, const MoxellMetadata& v) {
  ObjectWriter object(out);
  object.text("template_name", v.templateName());
  object.text("template", v.template_());
  appendMontage(object.key("template_json"), v.templateJson());
  appendStringArray(object.key("bias_channels"), v.biasChannels());
  appendIntegerArray(object.key("gain"), v.gain());
}

// The cap object itself is written even if its three members are all null.
void appendCap(std::string& out, const CapMetadata& cap) {
  ObjectWriter object(out);
  object.optionalText("manufacturer", cap.manufacturer());
  object.optionalText("name", cap.name());
  object.optionalText("labelscheme", cap.labelscheme());
}

void appendStream(std::string& out, const StreamMetadata& s) {
  ObjectWriter object(out);
  object.integer("schema_version", s.schemaVersion());
  object.text("origin", s.origin());
  object.optionalText("manufacturer", s.manufacturer());
  object.optionalText("model", s.model());
  object.optionalText("model_variant", s.modelVariant());
  object.optionalText("serial_number", s.serialNumber());
  object.optionalText("firmware_version", s.firmwareVersion());
  object.optionalText("hardware_version", s.hardwareVersion());
  // ObjectWriter has no member for an optional double, so the key is written first and the value
  // or null is appended to the returned string.
  std::string& rate = object.key("sampling_rate");
  if (s.samplingRate()) {
    appendJsonDouble(rate, *s.samplingRate());
  } else {
    rate += "null";
  }
  object.optionalText("reference", s.reference());
  object.optionalText("ground", s.ground());
  std::string& filters = object.key("hardware_filters");
  if (s.hardwareFilters()) {
    appendHardwareFilters(filters, *s.hardwareFilters());
  } else {
    filters += "null";
  }
  appendCap(object.key("cap"), s.cap());
  std::string& channels = object.key("channels");
  channels.push_back('[');
  // The commas are set by hand because the elements are objects: appendChannel closes its own
  // braces, so the next comma falls between two complete objects.
  for (std::size_t i = 0; i < s.channels().size(); ++i) {
    if (i != 0) channels.push_back(',');
    appendChannel(channels, s.channels()[i]);
  }
  channels.push_back(']');
  object.optionalText("location_source", s.locationSource());
  object.optionalBoolean(MetadataKeys::testSignal, s.testSignal());
  object.optionalBoolean("impedance_mode", s.impedanceMode());
  appendStringArray(object.key("not_applicable"), s.notApplicable());
  std::string& vendor = object.key(MetadataKeys::vendorBlock);
  if (s.moxell()) {
    appendVendorBlock(vendor, *s.moxell());
  } else {
    vendor += "null";
  }
  object.optionalBoolean("can_drop_samples", s.canDropSamples());
  object.optionalInteger("precision_bits", s.precisionBits());
  std::string& versions = object.key("versions");
  if (s.versions()) {
    appendTextMap(versions, *s.versions());
  } else {
    versions += "null";
  }
  // Written as null whatever the record holds.
  object.key("lsl") += "null";
}

}  // namespace

// ---- Public forms -------------------------------------------------------------------------

std::string jsonDecimal(float x) {
  std::string out;
  appendJsonDecimal(out, x);
  return out;
}

std::string jsonDouble(double x) {
  std::string out;
  appendJsonDouble(out, x);
  return out;
}

std::string jsonString(std::string_view s) {
  std::string out;
  // Room for the text and its two quotation marks. Escapes need more, for instance six characters
  // for one control byte, and then the string simply grows.
  out.reserve(s.size() + 2);
  appendJsonString(out, s);
  return out;
}

std::string jsonStringArray(std::span<const std::string> items) {
  std::string out;
  appendStringArray(out, items);
  return out;
}

// The record members are defined here because the append functions they call have internal
// linkage.
std::string ChannelMetadata::toJson() const {
  std::string out;
  appendChannel(out, *this);
  return out;
}

std::string MontageTemplate::toJson() const {
  std::string out;
  out.reserve(512);
  appendMontage(out, *this);
  return out;
}

std::string MoxellMetadata::toJson() const {
  std::string out;
  out.reserve(640);
  appendVendorBlock(out, *this);
  return out;
}

// Gives the same bytes as the "bias_channels" value inside toJson(), since both use
// appendStringArray.
std::string MoxellMetadata::biasChannelsJson() const { return jsonStringArray(biasChannels_); }

std::string MoxellMetadata::gainJson() const {
  std::string out;
  appendIntegerArray(out, gain_);
  return out;
}

std::optional<std::string> StreamMetadata::hardwareFiltersJson() const {
  // Absent filters give no text at all here, while toJson() writes null for them; a present but
  // empty map gives "{}".
  if (!hardwareFilters_) return std::nullopt;
  std::string out;
  appendHardwareFilters(out, *hardwareFilters_);
  return out;
}

std::string StreamMetadata::toJson() const {
  std::string out;
  // About 200 bytes per channel object and 1 KB for the rest: one allocation for typical streams.
  out.reserve(1024 + 200 * channels_.size());
  appendStream(out, *this);
  return out;
}

}  // namespace moxell
