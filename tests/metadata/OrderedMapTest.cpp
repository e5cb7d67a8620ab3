/*
 * Pins down a map that keeps entries in the order their keys were first written, mostly by
 * comparing the whole entry or key list after a write. Because the lists are compared as
 * sequences, a right value at a wrong position fails too. Keys and text values match by canonical
 * equivalence, so two spellings of one accented letter serve as test data. Each test builds its
 * own maps, so the tests can run in any order.
 */
#include "metadata/OrderedMap.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace moxell {
namespace {

using ::testing::ElementsAre;
using IntMap = OrderedMap<int>;
using Entry = IntMap::Entry;

// "é" as one scalar and as "e" followed by a combining acute accent.
constexpr const char* kPrecomposedE = "\u00e9";
// In UTF-8 this takes three bytes against two for the precomposed form, so a byte comparison would
// tell them apart.
constexpr const char* kDecomposedE = "e\u0301";

TEST(OrderedMapTest, RepeatedKeyTakesTheLaterValueAtItsFirstPosition) {
  // The third pair overwrites the 1 under "a" but stays in slot 0, giving a=3, b=2 and not b=2,
  // a=3.
  const IntMap fromLiteral{{"a", 1}, {"b", 2}, {"a", 3}};
  const std::vector<std::pair<std::string, int>> pairs = {{"a", 1}, {"b", 2}, {"a", 3}};
  const IntMap fromSequence(pairs);
  for (const IntMap* map : {&fromLiteral, &fromSequence}) {
    EXPECT_THAT(map->entries(), ElementsAre(Entry("a", 3), Entry("b", 2)));
  }
}

TEST(OrderedMapTest, KeyedWriteReplacesInPlaceRemovesOrAppends) {
  struct Case {
    const char* name;
    const char* key;
    // A number is written under the key; nullopt asks set to remove it.
    std::optional<int> value;
    std::vector<Entry> expected;
  };
  const Case cases[] = {
      {"new value under an existing key keeps its position", "b", 20,
       {Entry("a", 1), Entry("b", 20), Entry("c", 3)}},
      {"new key is appended", "d", 4,
       {Entry("a", 1), Entry("b", 2), Entry("c", 3), Entry("d", 4)}},
      {"absent value removes and the others move up", "a", std::nullopt,
       {Entry("b", 2), Entry("c", 3)}},
      {"absent value under a missing key changes nothing", "z", std::nullopt,
       {Entry("a", 1), Entry("b", 2), Entry("c", 3)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each row, since set changes the map and a removal would carry over into the
    // next case.
    IntMap map{{"a", 1}, {"b", 2}, {"c", 3}};
    map.set(c.key, c.value);
    EXPECT_EQ(map.entries(), c.expected);
  }
}

TEST(OrderedMapTest, KeysAreComparedByCanonicalEquivalence) {
  IntMap map{{kPrecomposedE, 1}, {"x", 2}};
  EXPECT_EQ(map[kDecomposedE], 1);
  map.set(kDecomposedE, 5);
  // Same position, and the stored key is the text just written.
  ASSERT_EQ(map.entries().size(), 2u);
  EXPECT_EQ(map.entries()[0].key(), kDecomposedE);
  EXPECT_EQ(map.entries()[0].value(), 5);
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ((IntMap{{kPrecomposedE, 1}}), (IntMap{{kDecomposedE, 1}}));
  // Byte-different but distinct texts stay distinct keys.
  EXPECT_EQ(map["e"], std::nullopt);
}

TEST(OrderedMapTest, TextValuesCompareByCanonicalEquivalence) {
  EXPECT_EQ((OrderedMap<std::string>{{"k", kPrecomposedE}}),
            (OrderedMap<std::string>{{"k", kDecomposedE}}));
  EXPECT_NE((OrderedMap<std::string>{{"k", "e"}}), (OrderedMap<std::string>{{"k", kPrecomposedE}}));
}

TEST(OrderedMapTest, ModifyReadsChangesAndWritesBack) {
  IntMap map{{"a", 1}, {"b", 2}};
  // The key exists, so the optional is filled and may be dereferenced: 1 + 10 gives 11.
  map.modify("a", [](std::optional<int>& v) { *v += 10; });
  // A missing key arrives as nullopt, and assigning a value appends the entry.
  map.modify("new", [](std::optional<int>& v) {
    EXPECT_EQ(v, std::nullopt);
    v = 7;
  });
  // Leaving the optional empty removes the entry, so "new" moves up behind "a".
  map.modify("b", [](std::optional<int>& v) { v.reset(); });
  EXPECT_THAT(map.entries(), ElementsAre(Entry("a", 11), Entry("new", 7)));
}

TEST(OrderedMapTest, EmptyMap) {
  const IntMap empty;
  EXPECT_TRUE(empty.isEmpty());
  EXPECT_TRUE(empty.keys().empty());
  EXPECT_EQ(empty["a"], std::nullopt);
  EXPECT_EQ(empty[""], std::nullopt);
  EXPECT_FALSE((IntMap{{"a", 1}}).isEmpty());
}

TEST(OrderedMapTest, KeysFollowFirstWriteOrder) {
  IntMap map{{"z", 1}, {"a", 2}, {"m", 3}};
  // Rewriting "a" must not move it to the end, and the expected z, a, m also rules out sorting.
  map.set("a", 9);
  EXPECT_EQ(map.keys(), (std::vector<std::string>{"z", "a", "m"}));
}

TEST(OrderedMapTest, AppendingWritesTheArgumentsEntriesInOrder) {
  struct Case {
    const char* name;
    IntMap receiver;
    IntMap argument;
    IntMap expected;
  };
  const Case cases[] = {
      {"present keys take the new value in place, new keys follow", {{"a", 1}, {"b", 2}},
       {{"c", 30}, {"a", 10}}, {{"a", 10}, {"b", 2}, {"c", 30}}},
      {"empty argument", {{"a", 1}, {"b", 2}}, {}, {{"a", 1}, {"b", 2}}},
      {"empty receiver", {}, {{"b", 2}, {"a", 1}}, {{"b", 2}, {"a", 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Copies taken before the call show that appending returns a new map and leaves both operands
    // as they were.
    const IntMap receiverBefore = c.receiver;
    const IntMap argumentBefore = c.argument;
    EXPECT_EQ(c.receiver.appending(c.argument), c.expected);
    EXPECT_EQ(c.receiver, receiverBefore);
    EXPECT_EQ(c.argument, argumentBefore);
  }
}

TEST(OrderedMapTest, EqualityIsPositionByPosition) {
  struct Case {
    const char* name;
    IntMap a;
    IntMap b;
    bool equal;
  };
  const Case cases[] = {
      {"same pairs, same order", {{"a", 1}, {"b", 2}}, {{"a", 1}, {"b", 2}}, true},
      {"same pairs, other order", {{"a", 1}, {"b", 2}}, {{"b", 2}, {"a", 1}}, false},
      {"different counts", {{"a", 1}}, {{"a", 1}, {"b", 2}}, false},
      {"different value", {{"a", 1}}, {{"a", 2}}, false},
      {"two empty maps", {}, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.a == c.b, c.equal);
  }
}

TEST(OrderedMapTest, NestedMapsCompareAsOrderedMaps) {
  using Filters = OrderedMap<OrderedMap<std::string>>;
  const Filters a{{"notch", {{"hz", "50"}, {"q", "30"}}}};
  // Only the inner order differs, so the outer comparison must use the inner maps' own
  // order-sensitive equality.
  const Filters reordered{{"notch", {{"q", "30"}, {"hz", "50"}}}};
  EXPECT_EQ(a, (Filters{{"notch", {{"hz", "50"}, {"q", "30"}}}}));
  EXPECT_NE(a, reordered);
}

}  // namespace
}  // namespace moxell
