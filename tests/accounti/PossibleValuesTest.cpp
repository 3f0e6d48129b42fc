#include <accounti/PossibleValues.h>

#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "OrderRows.h"
#include "Values.h"

using namespace zam::iface::accounti;
using values_test::Order;
using values_test::Possible;

namespace {

static_assert(!std::is_same_v<SettingKeys, SettingValues>, "keys and values are two classes");
static_assert(!std::is_convertible_v<SettingKeys, SettingValues> && !std::is_convertible_v<SettingValues, SettingKeys>,
              "keys cannot be passed for values, nor values for keys");

TEST(PossibleValues, DefaultHasNoSubKeysAndNoValues) {
  PossibleValues possibleValues;
  EXPECT_TRUE(possibleValues.getSubKeys().empty());
  EXPECT_TRUE(possibleValues.getValues().empty());
}

TEST(PossibleValues, GettersAndSettersCopy) {
  SettingKeys keys{"k"};
  std::vector<SettingValues> values{{"v"}};
  PossibleValues possibleValues = Possible(keys, values);
  keys.push_back("later");
  values[0].push_back("later");
  possibleValues.getSubKeys().push_back("through a getter");
  EXPECT_EQ(SettingKeys{"k"}, possibleValues.getSubKeys());
  EXPECT_EQ(std::vector<SettingValues>{SettingValues{"v"}}, possibleValues.getValues());
}

TEST(PossibleValues, OrdersBySubKeysThenValuesAsLists) {
  const values_test::OrderRow<PossibleValues> rows[] = {
      {"two defaults", PossibleValues(), PossibleValues(), Order::Equal},
      {"same fields", Possible({"k"}, {{"v", "w"}, {}}), Possible({"k"}, {{"v", "w"}, {}}), Order::Equal},
      {"leading part of the sub keys is less, whatever the values", Possible({"a"}, {{"z"}}),
       Possible({"a", "b"}, {}), Order::Less},
      {"sub keys decide before values", Possible({"b"}, {}), Possible({"a"}, {{"z"}}), Order::Greater},
      {"sub key byte 0xc3 after every ASCII letter", Possible({"\xc3"}, {}), Possible({"z"}, {}), Order::Greater},
      {"values (x) before (x), (y)", Possible({"k"}, {{"x"}}), Possible({"k"}, {{"x"}, {"y"}}), Order::Less},
      {"values (x, y) before (y)", Possible({"k"}, {{"x", "y"}}), Possible({"k"}, {{"y"}}), Order::Less},
      {"empty values before any", Possible({}, {}), Possible({}, {{}}), Order::Less},
      {"empty inner list before one empty value", Possible({}, {{}}), Possible({}, {{""}}), Order::Less},
      {"inner lists compare element by element", Possible({}, {{"a", "c"}}), Possible({}, {{"a", "b", "z"}}),
       Order::Greater},
  };
  values_test::ExpectOrderRows(rows);
}

TEST(PossibleValues, SettingListsCompareAsVectors) {
  EXPECT_TRUE((SettingKeys{"a"}) < (SettingKeys{"a", "b"}));
  EXPECT_TRUE((SettingValues{"\xc3"}) > (SettingValues{"z"}));
  EXPECT_TRUE((SettingValues{"a", "b"}) == (SettingValues{"a", "b"}));
  EXPECT_TRUE((SettingKeys{}) != (SettingKeys{""}));
}

}  // namespace
