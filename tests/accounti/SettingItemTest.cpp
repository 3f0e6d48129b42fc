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
  std::string key("a\0b", 3);
  SettingItem item;
  item.setKey(key);
  item.setValue("\xc3\xa9");
  key = "changed";
  EXPECT_EQ(std::string("a\0b", 3), item.getKey());
  EXPECT_EQ("\xc3\xa9", item.getValue());
}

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

// Texts up to some length live inside the item and longer ones on the heap; every length keeps
// its bytes through copies, moves and a reassignment from either side of that line.
TEST(SettingItem, TextsOfEveryLengthSurviveCopiesMovesAndReassignment) {
  const auto text = [](std::size_t length, char first) {
    std::string bytes(length, first);
    for (std::size_t i = 1; i < length; i += 3) bytes[i] = (i % 2 == 0) ? '\0' : '\xff';
    return bytes;
  };
  const std::size_t lengths[] = {0, 1, 15, 16, 39, 40, 41, 64, 300};
  for (std::size_t before : lengths) {
    for (std::size_t after : lengths) {
      SCOPED_TRACE("from " + std::to_string(before) + " bytes to " + std::to_string(after));
      SettingItem item = Item(text(before, 'k'), text(before, 'v'));
      const SettingItem copy = item;
      item.setKey(text(after, 'K'));
      item.setValue(item.getKey());
      EXPECT_EQ(text(before, 'k'), copy.getKey());
      EXPECT_EQ(text(before, 'v'), copy.getValue());
      SettingItem moved = std::move(item);
      EXPECT_EQ(text(after, 'K'), moved.getKey());
      EXPECT_EQ(text(after, 'K'), moved.getValue());
      moved = copy;
      EXPECT_TRUE(moved == copy);
      item = Item(text(after, 'x'), "");
      EXPECT_EQ(text(after, 'x'), item.getKey());
    }
  }
}

TEST(SettingItem, OrderHoldsAcrossTextsKeptInPlaceAndOnTheHeap) {
  const std::string shorter(40, 'a');
  const values_test::OrderRow<SettingItem> rows[] = {
      {"a leading part is less", Item(shorter, ""), Item(shorter + "a", ""), Order::Less},
      {"a high byte after a long text", Item(shorter + shorter, ""), Item("\xff", ""), Order::Less},
      {"long keys equal: value decides", Item(shorter + "x", "b"), Item(shorter + "x", "a"), Order::Greater},
      {"long and equal", Item(shorter + "x", shorter), Item(shorter + "x", shorter), Order::Equal},
  };
  values_test::ExpectOrderRows(rows);
}

TEST(SettingItem, ServesAsKeyOfAnOrderedSet) {
  std::set<SettingItem> items{Item("b", "1"), Item("a", "2"), Item("a", "1"), Item("b", "1")};
  ASSERT_EQ(3u, items.size());
  auto it = items.begin();
  EXPECT_TRUE(*it++ == Item("a", "1"));
  EXPECT_TRUE(*it++ == Item("a", "2"));
  EXPECT_TRUE(*it++ == Item("b", "1"));
}

}  // namespace
