/*
 * Checks the metadata document that describes a session's stream to consumers. The fixture
 * configures a simulated headset, and each test then calls streamMetadata with the session, a
 * channel list, an output mode and the host's software versions. Configuration and device
 * information are read from the session, so a test changes those there first, while the channel
 * list is passed in as given. One test pins the complete JSON text; the others look at single
 * fields for version merging, absent values and the mode flags.
 */
#include "metadata/SessionStreamDescription.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "metadata/LslContractChannels.h"
#include "protocol/Electrodes.h"
#include "tests/core/session/SessionFixture.h"

namespace moxell {
namespace {

// The third channel is switched off but still biased, with gain 0. That makes it visible whether a
// list in the document covers the whole montage or just the active channels.
class SessionStreamDescriptionTest : public SessionFixture {
 protected:
  // A zenta (O1, O2, Fp2, Fp1) running a configuration with an inactive, biased third channel.
  void SetUp() override {
    start(DeviceHardware::zenta);
    const DeviceConfig d = DeviceModel::zenta.defaultConfig();
    // The arguments after the channels are gain, bias, active and sample rate. Bias and active are
    // both lists of bool, so swapping them would compile and quietly change what the tests check.
    config = DeviceConfig(DeviceModel::zenta, d.channels(), {24, 12, 0, 6},
                          {true, false, true, true}, {true, true, false, true}, 500,
                          ImpedanceMode::off);
    const Result<void> done = run(session->configure(*config));
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test describes a session
    // that was never configured.
    ASSERT_TRUE(done.has_value()) << done.error();
  }
  StreamMetadata describe(OutputMode mode = OutputMode::normal,
                          const OrderedMap<std::string>& software = {}) const {
    return streamMetadata(*session, channels, mode, software);
  }

  // Empty until SetUp fills it; the tests dereference it without checking. It is the configuration
  // from SetUp and does not follow a later configure call.
  std::optional<DeviceConfig> config;
  // Starts empty for each test, so describe() passes no channels unless the test assigns some
  // first.
  std::vector<ChannelMetadata> channels;
};

TEST_F(SessionStreamDescriptionTest, DescribesTheConfiguredStreamAsOneDocument) {
  // The padding has to disappear: " 1.0\n" becomes "1.0" and "\t3.2.1" becomes "3.2.1". The serial
  // number is given with its length, 6, because a plain C string would end at the leading NUL. The
  // first two values are not what the document shows as manufacturer and model.
  session->info()->setValue(DeviceInfo("Moxell", "4", " 1.0\n", "\t3.2.1", std::string("\0SN-1 ", 6)));
  channels = lslContractChannels(config->channels(), false, false, false, false);

  const std::string json =
      streamMetadata(*session, channels, OutputMode::normal, {{"host", "2.1"}}).toJson();

  // The comparison is on text, so key order and number format count too: sampling_rate is 500.0
  // but srate is 500. The inactive Fp2 remains in the channel list and in template_json with its
  // gain of 0. The outer bias_channels and gain leave it out, giving O1 and Fp1, and 24, 12 and 6.
  EXPECT_EQ(json,
      R"({"schema_version":1,"origin":"device","manufacturer":"Tervanix","model":"ZENTA",)"
      R"("model_variant":"ZENTA_V2","serial_number":"SN-1","firmware_version":"3.2.1",)"
      R"("hardware_version":"1.0","sampling_rate":500.0,"reference":"Fpz","ground":"Fpz",)"
      R"("hardware_filters":{},"cap":{"manufacturer":"Tervanix","name":"Moxell ZENTA",)"
      R"("labelscheme":"10-05"},"channels":[{"label":"O1","type":"EEG","unit":"microvolts",)"
      R"("location":{"x":-29.4134,"y":-112.449,"z":8.839},"hardware":{"manufacturer":"Tervanix",)"
      R"("coupling":"Dry","material":"Gold-plated","surface":"Pins"}},{"label":"O2",)"
      R"("type":"EEG","unit":"microvolts","location":{"x":29.8426,"y":-112.156,"z":8.8},)"
      R"("hardware":{"manufacturer":"Tervanix","coupling":"Dry","material":"Gold-plated",)"
      R"("surface":"Pins"}},{"label":"Fp2","type":"EEG","unit":"microvolts","location":{"x":29.8723,)"
      R"("y":84.8959,"z":-7.08},"hardware":{"manufacturer":"Tervanix","coupling":"Dry",)"
      R"("material":"Gold-plated","surface":"Pad"}},{"label":"Fp1","type":"EEG",)"
      R"("unit":"microvolts","location":{"x":-29.4367,"y":83.9171,"z":-6.99},"hardware":{"manufacturer":"Tervanix",)"
      R"("coupling":"Dry","material":"Gold-plated","surface":"Pad"}},{"label":"contact_O1",)"
      R"("type":"CONTACT","unit":"value","location":null,"hardware":null},{"label":"contact_O2",)"
      R"("type":"CONTACT","unit":"value","location":null,"hardware":null},{"label":"contact_Fp2",)"
      R"("type":"CONTACT","unit":"value","location":null,"hardware":null},{"label":"contact_Fp1",)"
      R"("type":"CONTACT","unit":"value","location":null,"hardware":null},{"label":"Sample",)"
      R"("type":"SAMPLE","unit":"value","location":null,"hardware":null},{"label":"Streaming",)"
      R"("type":"MISC","unit":"value","location":null,"hardware":null},{"label":"Battery",)"
      R"("type":"BATTERY","unit":"pct","location":null,"hardware":null}],"location_source":"standard_1005",)"
      R"("test_signal":false,"impedance_mode":false,"not_applicable":[],"moxell":{"template_name":"template_zenta",)"
      R"("template":"zenta","template_json":{"device":"Moxell","template":"zenta",)"
      R"("template_name":"template_zenta","channels":["O1","O2","Fp2","Fp1"],"active":[true,)"
      R"(true,false,true],"pin":[0,1,2,3],"bias":[true,false,true,true],"gain":[24,)"
      R"(12,0,6],"reference":"Fpz","ground":"Fpz","cap_manufacturer":"Tervanix",)"
      R"("cap_model":"Moxell ZENTA","electrode_coupling":"Dry","electrode_material":"Gold-plated",)"
      R"("electrode_pad_channels":["Fp1","Fp2"],"srate":500,"impedance_mode":false,)"
      R"("test_signal":false},"bias_channels":["O1","Fp1"],"gain":[24,12,6]},"can_drop_samples":false,)"
      R"("precision_bits":24,"versions":{"host":"2.1","moxell_kit":"1.0.0","contract":"1"},)"
      R"("lsl":null})");
}

TEST_F(SessionStreamDescriptionTest, HostVersionsKeepTheirPlaceAndTheKitsEntriesFollow) {
  const OrderedMap<std::string> none;
  EXPECT_EQ(describe(OutputMode::normal, none).versions(),
            (OrderedMap<std::string>{{"moxell_kit", "1.0.0"}, {"contract", "1"}}));

  // The host already uses the key "contract". The entry stays in first place but its value is
  // overwritten, 7 becoming 1, while moxell_kit is new and goes to the end.
  const OrderedMap<std::string> hostFirst{{"contract", "7"}, {"host", "2.1"}};
  EXPECT_EQ(describe(OutputMode::normal, hostFirst).versions(),
            (OrderedMap<std::string>{{"contract", "1"}, {"host", "2.1"}, {"moxell_kit", "1.0.0"}}));
}

TEST_F(SessionStreamDescriptionTest, WithoutInformationOrLocationsThoseFieldsAreAbsent) {
  // Taken before the test sets any device information and with an empty channel list, so this
  // covers values that were never there; the second half covers values that are present but blank.
  const StreamMetadata m = describe();

  EXPECT_EQ(m.serialNumber(), std::nullopt);
  EXPECT_EQ(m.firmwareVersion(), std::nullopt);
  EXPECT_EQ(m.hardwareVersion(), std::nullopt);
  EXPECT_EQ(m.locationSource(), std::nullopt);
  EXPECT_EQ(m.channels(), std::vector<ChannelMetadata>{});

  // Blank and empty texts must come out as absent, not as empty strings, since nothing is left of
  // them after trimming.
  session->info()->setValue(DeviceInfo(std::nullopt, std::nullopt, " \t ", "", std::nullopt));
  // A channel without a location: the list is no longer empty, yet there is still no location
  // source to name.
  channels = {ChannelMetadata("Sample", "SAMPLE", "value", std::nullopt, std::nullopt)};
  const StreamMetadata blank = describe();
  EXPECT_EQ(blank.firmwareVersion(), std::nullopt);
  EXPECT_EQ(blank.hardwareVersion(), std::nullopt);
  EXPECT_EQ(blank.locationSource(), std::nullopt);
  EXPECT_EQ(blank.channels(), channels);
}

TEST_F(SessionStreamDescriptionTest, TestSignalAndImpedanceModeReachTheMontageToo) {
  // Same montage and the same 500 Hz request as in SetUp; only the impedance mode differs, so the
  // lower rate checked below follows from that mode.
  const DeviceConfig impedance(DeviceModel::zenta, config->channels(), config->gain(),
                               config->bias(), config->active(), 500, ImpedanceMode::hz7_8);
  ASSERT_TRUE(run(session->configure(impedance)).has_value());

  const StreamMetadata m = describe(OutputMode::testSignal);

  // Fatal, because the next line dereferences the value.
  ASSERT_TRUE(m.moxell().has_value());
  const MontageTemplate& montage = m.moxell()->templateJson();
  // The two flags appear both in the document and in its montage template. Comparing the four as
  // one list shows all of them when one is wrong.
  EXPECT_EQ((std::vector<std::optional<bool>>{m.testSignal(), m.impedanceMode(),
                                              montage.testSignal(), montage.impedanceMode()}),
            (std::vector<std::optional<bool>>{true, true, true, true}));
  // The headset runs this mode at 250 Hz, not the 500 Hz asked for.
  EXPECT_EQ(m.samplingRate(), 250.0);
  EXPECT_EQ(montage.srate(), 250);
}

}  // namespace
}  // namespace moxell
