/*
 * Tests equality of the stream metadata record by editing one input at a time. Fields holds the
 * inputs as plain members, a Change edits a fresh copy, and make() builds the record that is then
 * compared. The montage sits inside the vendor block, which sits inside the stream record, so a
 * difference there has to surface through two levels. A field added to the record needs a member
 * in Fields, an argument in make() and a row in the change table; without the row, nothing here
 * notices that equality ignores it.
 */
#include "metadata/StreamMetadata.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace moxell {
namespace {

// Every field of the three nested records and of the stream record, so that a case can change
// exactly one of them.
struct Fields {
  // MontageTemplate
  std::string device = "Moxell";
  // This and templateName go into both the montage and the vendor block, so editing either one
  // changes the record in two places.
  std::string montageTemplate = "piko";
  std::string templateName = "template_piko";
  // This list and the next four run in parallel, with two entries each by default. A row that
  // lengthens one leaves the others at two, and make() passes the uneven lists on as they are.
  std::vector<std::string> labels = {"F3", "F4"};
  std::vector<bool> active = {true, true};
  std::vector<std::int64_t> pin = {0, 1};
  std::vector<bool> bias = {true, false};
  std::vector<std::int64_t> gain = {8, 8};
  std::string montageReference = "Fp1";
  std::string montageGround = "Fp2";
  std::string capManufacturer = "Tervanix";
  std::string capModel = "Moxell CAP";
  std::string electrodeCoupling = "Dry";
  std::string electrodeMaterial = "Gold-plated";
  std::vector<std::string> padChannels = {"Fp1", "Fp2"};
  std::int64_t srate = 250;
  bool montageImpedance = false;
  bool montageTestSignal = false;
  // MoxellMetadata
  std::vector<std::string> biasChannels = {"F3"};
  // Starts out equal to gain but reaches the vendor block as a separate list, so each of the two
  // needs its own row.
  std::vector<std::int64_t> activeGain = {8, 8};
  // When false, make() leaves the vendor block out. The montage, biasChannels and activeGain then
  // never reach the record, so edits to them would make no difference.
  bool hasVendorBlock = true;
  // StreamMetadata
  std::int64_t schemaVersion = 1;
  std::string origin = "device";
  std::optional<std::string> manufacturer = "Tervanix";
  std::optional<std::string> model = "PIKO";
  std::optional<std::string> modelVariant = "PIKO_V2";
  std::optional<std::string> serialNumber = "SN1";
  std::optional<std::string> firmwareVersion = "2.1.0";
  std::optional<std::string> hardwareVersion = "B";
  std::optional<double> samplingRate = 250.0;
  // Held apart from montageReference although both start as "Fp1"; editing one leaves the other
  // alone. The same goes for ground and montageGround.
  std::optional<std::string> reference = "Fp1";
  std::optional<std::string> ground = "Fp2";
  // Has three distinct states: absent, present but empty, and present with entries. The change
  // table moves from the last to each of the other two.
  std::optional<StreamMetadata::HardwareFilters> hardwareFilters =
      StreamMetadata::HardwareFilters{{"notch", {{"hz", "50"}}}};
  std::optional<std::string> capName = "Moxell CAP";
  std::vector<ChannelMetadata> channels = {ChannelMetadata::electrode("F3", false)};
  std::optional<std::string> locationSource = "standard_1005";
  std::optional<bool> testSignal = false;
  std::optional<bool> impedanceMode = false;
  std::vector<std::string> notApplicable = {};
  std::optional<bool> canDropSamples = false;
  std::optional<std::int64_t> precisionBits = 24;
  std::optional<StreamMetadata::Versions> versions =
      StreamMetadata::Versions{{"host", "3.0"}, {"contract", "1"}};

  // Leaves the members untouched, so one Fields can build several equal records. Arguments are
  // matched by position and many neighbours share a type, so two swapped strings would still
  // compile.
  StreamMetadata make() const {
    MontageTemplate montage(device, montageTemplate, templateName, labels, active, pin, bias,
                            gain, montageReference, montageGround, capManufacturer, capModel,
                            electrodeCoupling, electrodeMaterial, padChannels, srate,
                            montageImpedance, montageTestSignal);
    std::optional<MoxellMetadata> vendor;
    if (hasVendorBlock) {
      // The template name comes first here, while the MontageTemplate constructor takes
      // montageTemplate before it. Both are strings, so the compiler would not catch a mix-up.
      vendor.emplace(templateName, montageTemplate, montage, biasChannels, activeGain);
    }
    return StreamMetadata(schemaVersion, origin, manufacturer, model, modelVariant, serialNumber,
                          firmwareVersion, hardwareVersion, samplingRate, reference, ground,
                          hardwareFilters, CapMetadata("Tervanix", capName, "10-05"), channels,
                          locationSource, testSignal, impedanceMode, notApplicable, vendor,
                          canDropSamples, precisionBits, versions);
  }
};

// A named edit; the name goes to SCOPED_TRACE, so a failure inside the loop tells which row caused
// it.
struct Change {
  const char* name;
  // Takes Fields by reference because the edit must reach the caller's copy. std::function lets
  // lambdas of different types share one array.
  std::function<void(Fields&)> apply;
};

TEST(StreamMetadataTest, ChangingAnyOneFieldMakesTheRecordsUnequal) {
  // The rows cover changed values, changed list lengths, absent optionals and reordered entries.
  // Letter case counts: "PIKO" against "piko" must differ. Swapping host and contract in versions
  // keeps both pairs yet must also differ, since ordered maps compare by position.
  const Change changes[] = {
      {"montage device", [](Fields& f) { f.device = "Other"; }},
      {"montage template", [](Fields& f) { f.montageTemplate = "grando"; }},
      {"template name", [](Fields& f) { f.templateName = "template_x"; }},
      {"montage channel label", [](Fields& f) { f.labels[1] = "F5"; }},
      {"montage channel count", [](Fields& f) { f.labels.push_back("C3"); }},
      {"active flag", [](Fields& f) { f.active[1] = false; }},
      {"pin", [](Fields& f) { f.pin[1] = 2; }},
      {"bias flag", [](Fields& f) { f.bias[1] = true; }},
      {"montage gain", [](Fields& f) { f.gain[0] = 12; }},
      {"montage reference", [](Fields& f) { f.montageReference = "Cz"; }},
      {"montage ground", [](Fields& f) { f.montageGround = "Cz"; }},
      {"cap manufacturer", [](Fields& f) { f.capManufacturer = "Other"; }},
      {"cap model", [](Fields& f) { f.capModel = "Other"; }},
      {"electrode coupling", [](Fields& f) { f.electrodeCoupling = "Wet"; }},
      {"electrode material", [](Fields& f) { f.electrodeMaterial = "Silver"; }},
      {"pad channels", [](Fields& f) { f.padChannels.pop_back(); }},
      {"srate", [](Fields& f) { f.srate = 500; }},
      {"montage impedance", [](Fields& f) { f.montageImpedance = true; }},
      {"montage test signal", [](Fields& f) { f.montageTestSignal = true; }},
      {"bias channels", [](Fields& f) { f.biasChannels.clear(); }},
      {"active gains", [](Fields& f) { f.activeGain = {8}; }},
      {"vendor block absent", [](Fields& f) { f.hasVendorBlock = false; }},
      {"schema version", [](Fields& f) { f.schemaVersion = 2; }},
      {"origin", [](Fields& f) { f.origin = "host"; }},
      {"manufacturer absent", [](Fields& f) { f.manufacturer.reset(); }},
      {"model", [](Fields& f) { f.model = "piko"; }},
      {"model variant", [](Fields& f) { f.modelVariant = "PIKO"; }},
      {"serial number absent", [](Fields& f) { f.serialNumber.reset(); }},
      {"firmware version", [](Fields& f) { f.firmwareVersion = "2.1.1"; }},
      {"hardware version", [](Fields& f) { f.hardwareVersion = "C"; }},
      {"sampling rate", [](Fields& f) { f.samplingRate = 500.0; }},
      {"sampling rate absent", [](Fields& f) { f.samplingRate.reset(); }},
      {"reference", [](Fields& f) { f.reference = "Cz"; }},
      {"ground absent", [](Fields& f) { f.ground.reset(); }},
      {"hardware filters absent", [](Fields& f) { f.hardwareFilters.reset(); }},
      {"hardware filters empty", [](Fields& f) { f.hardwareFilters.emplace(); }},
      {"hardware filter parameter",
       [](Fields& f) { f.hardwareFilters = StreamMetadata::HardwareFilters{{"notch", {{"hz", "60"}}}}; }},
      {"cap name", [](Fields& f) { f.capName.reset(); }},
      {"channel unit", [](Fields& f) { f.channels = {ChannelMetadata::electrode("F3", true)}; }},
      {"no channels", [](Fields& f) { f.channels.clear(); }},
      {"location source absent", [](Fields& f) { f.locationSource.reset(); }},
      {"test signal", [](Fields& f) { f.testSignal = true; }},
      {"impedance mode absent", [](Fields& f) { f.impedanceMode.reset(); }},
      {"not applicable", [](Fields& f) { f.notApplicable = {"gyro"}; }},
      {"can drop samples", [](Fields& f) { f.canDropSamples = true; }},
      {"precision bits", [](Fields& f) { f.precisionBits = 16; }},
      {"versions absent", [](Fields& f) { f.versions.reset(); }},
      {"versions in another order",
       [](Fields& f) { f.versions = StreamMetadata::Versions{{"contract", "1"}, {"host", "3.0"}}; }},
      {"version value", [](Fields& f) { f.versions = StreamMetadata::Versions{{"host", "3.1"}, {"contract", "1"}}; }},
  };
  const StreamMetadata base = Fields{}.make();
  // Two separate builds of the defaults must match first. Without this, an operator that always
  // returned false would pass all the rows below.
  EXPECT_EQ(base, Fields{}.make());
  for (const Change& c : changes) {
    SCOPED_TRACE(c.name);
    // Starts from the defaults again, so edits do not pile up and hide which one made the
    // difference.
    Fields fields;
    c.apply(fields);
    const StreamMetadata changed = fields.make();
    // Uses == directly, since EXPECT_NE would go through !=. Both directions are tried to show
    // that the comparison is symmetric.
    EXPECT_FALSE(base == changed);
    EXPECT_FALSE(changed == base);
  }
}

TEST(StreamMetadataTest, CanonicallyEquivalentTextsAndSignedZerosKeepRecordsEqual) {
  // The defaults hold no accented text, so both records are edited: one from this table, the other
  // from the row at the same index in precomposed. The last pair sets -0.0 against 0.0, which are
  // equal as doubles though their bits differ.
  const Change changes[] = {
      {"decomposed serial number", [](Fields& f) { f.serialNumber = "e\u0301"; }},
      {"decomposed montage label", [](Fields& f) { f.labels[0] = "e\u0301"; }},
      {"decomposed bias channel", [](Fields& f) { f.biasChannels[0] = "e\u0301"; }},
      {"decomposed version key",
       [](Fields& f) { f.versions = StreamMetadata::Versions{{"e\u0301", "3.0"}}; }},
      {"decomposed filter parameter",
       [](Fields& f) { f.hardwareFilters = StreamMetadata::HardwareFilters{{"n", {{"k", "e\u0301"}}}}; }},
      {"negative zero sampling rate", [](Fields& f) { f.samplingRate = -0.0; }},
  };
  const Change precomposed[] = {
      {"precomposed serial number", [](Fields& f) { f.serialNumber = "\u00e9"; }},
      {"precomposed montage label", [](Fields& f) { f.labels[0] = "\u00e9"; }},
      {"precomposed bias channel", [](Fields& f) { f.biasChannels[0] = "\u00e9"; }},
      {"precomposed version key",
       [](Fields& f) { f.versions = StreamMetadata::Versions{{"\u00e9", "3.0"}}; }},
      {"precomposed filter parameter",
       [](Fields& f) { f.hardwareFilters = StreamMetadata::HardwareFilters{{"n", {{"k", "\u00e9"}}}}; }},
      {"zero sampling rate", [](Fields& f) { f.samplingRate = 0.0; }},
  };
  // Guards the lengths only; row i must still edit the same field in both tables, or the
  // comparison fails for an unrelated reason.
  static_assert(std::size(changes) == std::size(precomposed));
  for (std::size_t i = 0; i < std::size(changes); ++i) {
    SCOPED_TRACE(changes[i].name);
    Fields a;
    Fields b;
    changes[i].apply(a);
    precomposed[i].apply(b);
    EXPECT_EQ(a.make(), b.make());
  }
}

TEST(StreamMetadataTest, NanSamplingRateIsUnequalToItself) {
  Fields fields;
  fields.samplingRate = std::numeric_limits<double>::quiet_NaN();
  const StreamMetadata withNan = fields.make();
  // One object is compared with itself on purpose: a shortcut in == that returned true for
  // identical addresses would break this. NaN is unequal to itself, and the record has to pass
  // that on.
  EXPECT_FALSE(withNan == withNan);
}

TEST(StreamMetadataTest, Constants) {
  // The defaults in Fields spell out the same 1 and "1" on their own, so they do not follow when
  // these constants change.
  EXPECT_EQ(StreamMetadata::currentSchemaVersion, 1);
  EXPECT_EQ(StreamMetadata::contractVersion, "1");
}

}  // namespace
}  // namespace moxell
