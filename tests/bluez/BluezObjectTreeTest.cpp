/*
 * Exercises the in-memory copy of BlueZ's objects, and the helpers that decode property values and
 * take object paths apart. The fixture fills a fresh tree before each test, so the changes one
 * test applies don't reach the next. The decoding and path tests need no tree.
 */
#include "platform/bluetooth/bluez/BluezObjectTree.h"

#include <gtest/gtest.h>

#include <sdbus-c++/sdbus-c++.h>

namespace moxell::bluetooth::bluez {
namespace {

class BluezObjectTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // hci2 is listed ahead of hci1, so picking the first adapter by path differs from picking the
    // first one given. dev_AAB holds its interface with no properties and still has to be listed.
    tree.reset({
        {"/org/bluez/hci2", {{adapterInterface, {{"Powered", true}}}}},
        {"/org/bluez/hci1", {{adapterInterface, {{"Powered", false}}}}},
        {"/org/bluez/hci1/dev_AA", {{deviceInterface, {{"Name", std::string("MX PIKO 0001")}}}}},
        {"/org/bluez/hci1/dev_AA/service0001", {{serviceInterface, {{"UUID", std::string("180f")}}}}},
        {"/org/bluez/hci1/dev_AA/service0001/char0002",
         {{characteristicInterface, {{"Flags", std::vector<std::string>{"read", "notify", "authorize"}}}}}},
        {"/org/bluez/hci1/dev_AAB", {{deviceInterface, {}}}},
    });
  }
  BluezObjectTree tree;
};

TEST_F(BluezObjectTreeTest, TakesTheFirstAdapterByPathOrTheNamedOne) {
  // hci1 wins although its Powered is false: power plays no part in the choice.
  EXPECT_EQ(tree.adapter(std::nullopt), "/org/bluez/hci1");
  EXPECT_EQ(tree.adapter("hci2"), "/org/bluez/hci2");
  // A named adapter that is absent gives nothing rather than falling back to another one.
  EXPECT_EQ(tree.adapter("hci0"), std::nullopt);
}

TEST_F(BluezObjectTreeTest, ListsOnlyObjectsBelowAPath) {
  // dev_AAB shares dev_AA's prefix but is not below it.
  EXPECT_EQ(tree.below("/org/bluez/hci1/dev_AA", characteristicInterface),
            std::vector<std::string>{"/org/bluez/hci1/dev_AA/service0001/char0002"});
  // Only the two devices come back, since the service and characteristic deeper down lack the
  // device interface.
  EXPECT_EQ(tree.below("/org/bluez/hci1", deviceInterface),
            (std::vector<std::string>{"/org/bluez/hci1/dev_AA", "/org/bluez/hci1/dev_AAB"}));
}

TEST_F(BluezObjectTreeTest, AppliesChangesOnlyToInterfacesItHolds) {
  EXPECT_TRUE(tree.apply(PropertiesChanged{"/org/bluez/hci1", adapterInterface, {{"Powered", true}}, {}}));
  EXPECT_TRUE(isTrue(tree.find("/org/bluez/hci1", adapterInterface), "Powered"));
  // The last list names properties that lost their value: Powered must vanish from the map, not
  // turn false.
  EXPECT_TRUE(tree.apply(PropertiesChanged{"/org/bluez/hci1", adapterInterface, {}, {"Powered"}}));
  EXPECT_FALSE(tree.find("/org/bluez/hci1", adapterInterface)->contains("Powered"));
  // A change racing the removal of its object is ignored, not added.
  EXPECT_FALSE(tree.apply(PropertiesChanged{"/org/bluez/hci9", adapterInterface, {{"Powered", true}}, {}}));
  EXPECT_EQ(tree.find("/org/bluez/hci9", adapterInterface), nullptr);

  tree.apply(InterfacesRemoved{"/org/bluez/hci1/dev_AA", {deviceInterface}});
  EXPECT_EQ(tree.find("/org/bluez/hci1/dev_AA", deviceInterface), nullptr);
}

TEST_F(BluezObjectTreeTest, ReadsMistypedPropertiesAsAbsent) {
  // Each value has a type its reader doesn't expect: text for a flag, a flag for text, and a
  // single text for a list.
  const BluezProperties mistyped{{"Powered", std::string("yes")}, {"UUID", true}, {"Flags", std::string("read")}};
  EXPECT_FALSE(isTrue(&mistyped, "Powered"));
  EXPECT_EQ(uuidOf(mistyped), std::nullopt);
  EXPECT_EQ(characteristicPropertiesOf(mistyped), CharacteristicProperties());
  // The fixture's "authorize" flag has no counterpart in the expected set and is skipped without
  // spoiling read and notify.
  EXPECT_EQ(characteristicPropertiesOf(*tree.find("/org/bluez/hci1/dev_AA/service0001/char0002",
                                                   characteristicInterface)),
            CharacteristicProperties::read | CharacteristicProperties::notify);
}

TEST(BluezDecodeTest, KeepsKnownTypesAndMarksOthersUnsupported) {
  EXPECT_EQ(decodeProperty(sdbus::Variant(std::int16_t{-61})), BluezProperty(std::int16_t{-61}));
  // An object path comes out as plain text, so later code handles one string type.
  EXPECT_EQ(decodeProperty(sdbus::Variant(sdbus::ObjectPath("/org/bluez"))), BluezProperty(std::string("/org/bluez")));
  // The inner variants are unwrapped too, leaving plain bytes under each key.
  EXPECT_EQ(decodeProperty(sdbus::Variant(std::map<std::uint16_t, sdbus::Variant>{
                {0xFFFF, sdbus::Variant(std::vector<std::uint8_t>{1, 2})}})),
            BluezProperty(std::map<std::uint16_t, BluezBytes>{{0xFFFF, {1, 2}}}));
  // RSSI as an int32, and a byte map holding a text, are not what BlueZ sends.
  EXPECT_EQ(decodeProperty(sdbus::Variant(std::int32_t{-61})), BluezProperty(BluezUnsupported{}));
  EXPECT_EQ(decodeProperty(sdbus::Variant(std::map<std::uint16_t, sdbus::Variant>{
                {0xFFFF, sdbus::Variant(std::string("x"))}})),
            BluezProperty(BluezUnsupported{}));
}

TEST(BluezPathTest, ReadsTheHandleOutOfTheLastPathElement) {
  // The digits are hexadecimal in either case, and only the last element counts, so service002a is
  // passed over here.
  EXPECT_EQ(handleInPath("/org/bluez/hci0/dev_AA/service002a/char002B", "char"), 0x002B);
  EXPECT_EQ(handleInPath("/org/bluez/hci0/dev_AA/service002a", "service"), 0x002A);
  EXPECT_EQ(handleInPath("/org/bluez/hci0/dev_AA/service002a/desc002c", "char"), std::nullopt);
  // Three digits are refused; the accepted paths carry four.
  EXPECT_EQ(handleInPath("/org/bluez/hci0/dev_AA/service02a", "service"), std::nullopt);
  // Two steps up from the characteristic: past service002a to the device. A path with too few
  // elements gives nothing.
  EXPECT_EQ(ancestorOf("/org/bluez/hci0/dev_AA/service002a/char002b", 2), "/org/bluez/hci0/dev_AA");
  EXPECT_EQ(ancestorOf("/char002b", 2), std::nullopt);
}

}  // namespace
}  // namespace moxell::bluetooth::bluez
