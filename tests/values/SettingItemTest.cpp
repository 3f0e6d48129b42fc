#include <accounti/SettingItem.h>

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "OrderRows.h"
#include "Values.h"

using namespace zam::iface::accounti;
using values_test::Item;
using values_test::Order;

namespace {

TEST(SettingItem, DefaultHasEmptyKeyAndValue) {
  SettingItem item;
  EXPECT_EQ("", item.getKey());
  EXPECT_EQ("", item.getValue());
}

TEST(SettingItem, SettersKeepTheirOwnCopyOfEveryByte) {
  // The explicit length is needed, because a string built from the literal alone would stop at the
  // zero byte.
  std::string key("a\0b", 3);
  SettingItem item;
  item.setKey(key);
  item.setValue("\xc3\xa9");
  key = "changed";
  EXPECT_EQ(std::string("a\0b", 3), item.getKey());
  EXPECT_EQ("\xc3\xa9", item.getValue());
}

// Bytes compare as unsigned: 0xc3 is 195 and comes after z, which is 122, whereas a signed char
// would make it negative and put it first. B (66) comes before a (97), as case is not folded.
// Several rows give the smaller key the larger value, so that looking at the value too early would
// be noticed.
TEST(SettingItem, OrdersByKeyThenValueWithUnsignedBytes) {
  const values_test::OrderRow<SettingItem> rows[] = {
      {"two defaults", SettingItem(), SettingItem(), Order::Equal},
      {"same key and value", Item("a", "b"), Item("a", "b"), Order::Equal},
      {"key decides before value", Item("a", "z"), Item("b", "a"), Order::Less},
      {"equal keys: value decides", Item("a", "a"), Item("a", "b"), Order::Less},
      {"leading part of a key is less", Item("ab", "z"), Item("abc", "a"), Order::Less},
      {"leading part of a value is less", Item("k", "ab"), Item("k", "abc"), Order::Less},
      {"byte 0xc3 after every ASCII letter", Item("\xc3", ""), Item("z", ""), Order::Greater},
      {"byte 0xff after 0x7f in a value", Item("k", "\xff"), Item("k", "\x7f"), Order::Greater},
      {"no case folding", Item("B", ""), Item("a", ""), Order::Less},
      {"blank is a byte like any other", Item(" a", ""), Item("a", ""), Order::Less},
      {"zero byte inside a key", Item(std::string("a\0", 2), ""), Item("a", ""), Order::Greater},
      {"empty key before any key", Item("", "z"), Item("\x01", ""), Order::Less},
  };
  values_test::ExpectOrderRows(rows);
}

TEST(SettingItem, ServesAsKeyOfAnOrderedSet) {
  // The set treats two items as the same when neither is less than the other, so the second b=1 is
  // dropped and three of the four remain, sorted by key and then by value.
  std::set<SettingItem> items{Item("b", "1"), Item("a", "2"), Item("a", "1"), Item("b", "1")};
  ASSERT_EQ(3u, items.size());
  auto it = items.begin();
  EXPECT_TRUE(*it++ == Item("a", "1"));
  EXPECT_TRUE(*it++ == Item("a", "2"));
  EXPECT_TRUE(*it++ == Item("b", "1"));
}

}  // namespace
