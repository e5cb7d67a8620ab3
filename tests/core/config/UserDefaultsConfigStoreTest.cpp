/*
 * Checks the persistent store from three sides: through its own save and load, through the
 * UserDefaults suite beneath it, and through the JSON file on disk. Going below the store lets
 * tests plant damaged or old entries that save would not produce, and confirm exactly what a save
 * leaves behind. Each store object is bound to a suite name, and objects with the same name meet
 * in the same file. The fixture redirects the configuration folder before a test body runs, so
 * stores must be created inside the tests.
 */
#include "core/config/UserDefaultsConfigStore.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/ConfigCodec.h"
#include "core/support/DeviceId.h"
#include "platform/async/Runtime.h"
#include "platform/async/Task.h"
#include "platform/async/TaskHandle.h"
#include "platform/defaults/SuiteFile.h"
#include "platform/defaults/UserDefaults.h"
#include "protocol/DeviceConfig.h"
#include "protocol/DeviceModel.h"
#include "protocol/ImpedanceMode.h"
#include "tests/support/TemporaryConfigHome.h"

namespace moxell {
namespace {

using defaults::SuiteEntries;
using defaults::SuiteFile;
using defaults::UserDefaults;

constexpr std::string_view kHeadset = "6F2A1C3E-0B7D-4E55-9A61-2F0C8D4B7E19";

// Takes everything but the sample rate and impedance mode from the piko defaults, so two results
// differ only in what a test varies.
DeviceConfig pikoAt(std::int64_t srate, ImpedanceMode mode = ImpedanceMode::off) {
  const DeviceConfig base = DeviceModel::piko.defaultConfig();
  return DeviceConfig(base.model(), base.channels(), base.gain(), base.bias(), base.active(),
                      srate, mode);
}

// Every test runs with a fresh temporary XDG_CONFIG_HOME, never the real home folder.
class UserDefaultsConfigStoreTest : public ::testing::Test {
 protected:
  std::filesystem::path preferences() const { return config_ / "moxell" / "preferences"; }
  SuiteEntries entriesOnDisk(std::string_view suite) const {
    // Reads the file without going through the store or UserDefaults. A file that cannot be read
    // is parsed as empty text, so a missing file shows up as a failed comparison and not as access
    // to an empty optional.
    const auto path = preferences() / (std::string(suite) + ".json");
    return SuiteFile::parse(SuiteFile::read(path).value_or(""));
  }

  // Must stay declared before config_, which is a reference bound to this object's path; members
  // are initialised in declaration order.
  testing::TemporaryConfigHome home_{"store"};
  const std::filesystem::path& config_ = home_.path();
};

TEST_F(UserDefaultsConfigStoreTest, RemembersTheLastSavePerHeadset) {
  UserDefaultsConfigStore store("com.example.eeg");
  const DeviceId id{std::string(kHeadset)};
  EXPECT_EQ(store.load(id), std::nullopt);
  store.save(id, pikoAt(500));
  EXPECT_EQ(store.load(id), pikoAt(500));
  store.save(id, pikoAt(1000, ImpedanceMode::hz31_2));
  EXPECT_EQ(store.load(id), pikoAt(1000, ImpedanceMode::hz31_2));
}

TEST_F(UserDefaultsConfigStoreTest, EntryIsTheCodecTextUnderTheIdentifierItself) {
  UserDefaultsConfigStore store("com.example.eeg");
  store.save(DeviceId{std::string(kHeadset)}, pikoAt(250));
  // Comparing the whole map also fails on an extra key, such as a prefixed copy of the identifier.
  EXPECT_EQ(entriesOnDisk("com.example.eeg"),
            (SuiteEntries{{std::string(kHeadset), *ConfigCodec::toJson(pikoAt(250))}}));

  // Entries under other keys are never read.
  const auto suite = UserDefaults::suite("com.example.eeg");
  ASSERT_TRUE(suite->setString("other", *ConfigCodec::toJson(pikoAt(2000))));
  EXPECT_EQ(store.load(DeviceId("6f2a1c3e-0b7d-4e55-9a61-2f0c8d4b7e19")), std::nullopt);
  EXPECT_EQ(store.load(DeviceId{std::string(kHeadset)}), pikoAt(250));
}

TEST_F(UserDefaultsConfigStoreTest, UnreadableEntriesLoadAsAbsentAndStayStored) {
  struct Case {
    std::string_view name;
    std::string_view entry;
  };
  // Each entry breaks at a different stage: cut-off JSON, a model name in the wrong letter case, a
  // sample rate of 300 that parses but is not allowed, and a gain of 8.9 that must be rejected and
  // not truncated to 8.
  static constexpr Case kCases[] = {
      {"not JSON", "{\"model\":"},
      {"unknown model", R"({"model":"zenta","gain":[8,8,8,8],"bias":[true,true,true,true],)"
                        R"("active":[true,true,true,true],"srate":250,"impedanceMode":"OFF"})"},
      {"fails the limits", R"({"model":"ZENTA","gain":[8,8,8,8],"bias":[true,true,true,true],)"
                           R"("active":[true,true,true,true],"srate":300,"impedanceMode":"OFF"})"},
      {"fraction as gain", R"({"model":"ZENTA","gain":[8.9,8,8,8],"bias":[true,true,true,true],)"
                           R"("active":[true,true,true,true],"srate":250,"impedanceMode":"OFF"})"},
  };
  UserDefaultsConfigStore store("damaged");
  const auto suite = UserDefaults::suite("damaged");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const DeviceId id("dev-" + std::string(c.name));
    ASSERT_TRUE(suite->setString(id.value(), c.entry));
    EXPECT_EQ(store.load(id), std::nullopt);
    // Loading must not delete or rewrite what it could not decode, so the raw text has to come
    // back unchanged.
    EXPECT_EQ(suite->string(id.value()), std::optional<std::string>(c.entry));
  }
}

TEST_F(UserDefaultsConfigStoreTest, EntryThatIsNotAStringLoadsAsAbsent) {
  // setString can store only strings, so the file is written directly to get an object as the
  // value. It is valid JSON, but the entry has the wrong type for the store.
  ASSERT_TRUE(SuiteFile::replaceAtomically(preferences() / "typed.json",
                                           R"({"dev":{"model":"ZENTA"}})"));
  UserDefaultsConfigStore store("typed");
  EXPECT_EQ(store.load(DeviceId("dev")), std::nullopt);
}

TEST_F(UserDefaultsConfigStoreTest, LegacyBooleanModeLoads) {
  const auto suite = UserDefaults::suite("legacy");
  // The mode is a plain true here instead of a mode name such as "OFF", and it must decode as
  // hz7_8.
  ASSERT_TRUE(suite->setString(
      "dev", R"({"model":"PIKO","gain":[8,8,8,8,8,8,8,8],"bias":[true,false,false,false,false,)"
             R"(false,false,false],"active":[true,true,true,true,true,true,true,true],)"
             R"("srate":250,"impedanceMode":true})"));
  EXPECT_EQ(UserDefaultsConfigStore("legacy").load(DeviceId("dev")),
            pikoAt(250, ImpedanceMode::hz7_8));
}

TEST_F(UserDefaultsConfigStoreTest, ConfigurationThatCannotBeEncodedIsNotWritten) {
  UserDefaultsConfigStore store("labels");
  const DeviceId id("dev");
  store.save(id, pikoAt(500));
  const DeviceConfig base = DeviceModel::piko.defaultConfig();
  std::vector<std::string> labels = base.channels();
  // The byte 0xFF cannot occur in UTF-8, so this label has no valid JSON text.
  labels[3] = "bad\xFF";
  store.save(id, DeviceConfig(base.model(), labels, base.gain(), base.bias(), base.active(), 250,
                              ImpedanceMode::off));
  // The failed save reports nothing to the caller and leaves the earlier entry in place: the rate
  // is still 500, not 250.
  EXPECT_EQ(store.load(id), pikoAt(500));
}

TEST_F(UserDefaultsConfigStoreTest, StoresOnOneSuiteShareEntriesAndSuitesAreApart) {
  UserDefaultsConfigStore writer("shared");
  // Created before the write, so it must pick up an entry that did not exist when it was
  // constructed.
  UserDefaultsConfigStore reader("shared");
  UserDefaultsConfigStore stranger("elsewhere");
  writer.save(DeviceId("dev"), pikoAt(2000));
  EXPECT_EQ(reader.load(DeviceId("dev")), pikoAt(2000));
  EXPECT_EQ(stranger.load(DeviceId("dev")), std::nullopt);
}

TEST_F(UserDefaultsConfigStoreTest, RefusedSuiteNameFallsBackToTheStandardSuite) {
  const std::string standard = UserDefaults::standardSuiteName();
  ASSERT_EQ(standard, "UserDefaultsConfigStoreTest");
  for (const char* name : {"", ".", "..", "../escape", "a/b", ".hidden"}) {
    SCOPED_TRACE(name);
    UserDefaultsConfigStore refused(name);
    EXPECT_EQ(refused.suiteName(), standard);
    // A separate identifier for each name keeps a save from an earlier round from satisfying the
    // load below.
    const DeviceId id(std::string("dev ") + name);
    refused.save(id, pikoAt(1000));
    EXPECT_EQ(UserDefaultsConfigStore(standard).load(id), pikoAt(1000));
  }
  // Nothing was written anywhere but the standard suite's file (and its lock file).
  std::vector<std::string> files;
  // The walk starts at the configuration root, not at the preferences folder. If "../escape" were
  // used as a path, its file would land one level up in moxell, where this loop would still find
  // it.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(config_)) {
    if (entry.is_regular_file()) files.push_back(entry.path().lexically_relative(config_));
  }
  // Directory iteration has no specified order. After sorting, the lock file comes first because
  // its name starts with a dot.
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"moxell/preferences/." + standard + ".json.lock",
                                             "moxell/preferences/" + standard + ".json"}));
}

// Sessions save from tasks on the shared thread-pool runtime, each client with its own store.
async::Task<void> saveHeadsets(int client, int headsets) {
  // The store lives in the coroutine, so clients share no store object and their saves meet only
  // in the suite they all name.
  UserDefaultsConfigStore store("busy");
  for (int h = 0; h < headsets; ++h) {
    store.save(DeviceId("dev-" + std::to_string(client) + "-" + std::to_string(h)),
               pikoAt(h % 2 == 0 ? 500 : 1000));
  }
  // Makes the function a coroutine; nothing is awaited, so one client's saves run through without
  // suspending.
  co_return;
}

TEST_F(UserDefaultsConfigStoreTest, ConcurrentSavesOfManyHeadsetsAllLand) {
  constexpr int kClients = 8;
  constexpr int kHeadsetsPerClient = 10;
  std::vector<async::TaskHandle<void>> tasks;
  for (int c = 0; c < kClients; ++c) {
    tasks.push_back(async::spawn(async::Runtime::shared(), saveHeadsets(c, kHeadsetsPerClient)));
  }
  // All tasks must be done before the file is read, or the comparison could see a partly filled
  // suite.
  for (auto& task : tasks) task.wait();

  SuiteEntries expected;
  for (int c = 0; c < kClients; ++c) {
    for (int h = 0; h < kHeadsetsPerClient; ++h) {
      expected.emplace("dev-" + std::to_string(c) + "-" + std::to_string(h),
                       *ConfigCodec::toJson(pikoAt(h % 2 == 0 ? 500 : 1000)));
    }
  }
  // Expects all 8 * 10 = 80 entries. If two saves read the same old contents and each wrote back
  // its own version, one entry would be lost and the maps would differ.
  EXPECT_EQ(entriesOnDisk("busy"), expected);
}

}  // namespace
}  // namespace moxell
