#include <accounti/SettingItemMarshaller.h>

#include <string>

#include <gtest/gtest.h>

#include "Hex.h"
#include "WireRows.h"
#include "Values.h"

using namespace zam::iface::accounti;
using values_test::DecodeWith;
using values_test::Item;
using values_test::RowOf;

namespace {

TEST(SettingItemMarshaller, WritesGoldenBytesAndDecodesThemBack) {
  values_test::ExpectWireRows({
      RowOf<SettingItemMarshaller>("default item", SettingItem(), "00 00 00 00 00 00 00 00"),
      RowOf<SettingItemMarshaller>("key ab, value x", Item("ab", "x"), "02 00 00 00 61 62 01 00 00 00 78"),
      RowOf<SettingItemMarshaller>("key only", Item("k", ""), "01 00 00 00 6b 00 00 00 00"),
      RowOf<SettingItemMarshaller>("value only", Item("", "v"), "00 00 00 00 01 00 00 00 76"),
      RowOf<SettingItemMarshaller>("zero and high bytes", Item(std::string("\0", 1), "\xc3\xa9"),
                                   "01 00 00 00 00 02 00 00 00 c3 a9"),
  });
}

TEST(SettingItemMarshaller, SizeOfCountsBothLengths) {
  EXPECT_EQ(11, SettingItemMarshaller::SizeOf(Item("ab", "x")));
  EXPECT_EQ(8, SettingItemMarshaller::SizeOf(SettingItem()));
}

TEST(SettingItemMarshaller, DecodedEmptyItemEqualsADefaultOne) {
  EXPECT_TRUE(SettingItem() == SettingItemMarshaller::Decode(testing_support::StreamOf("00 00 00 00 00 00 00 00"),
                                                             nullptr));
}

TEST(SettingItemMarshaller, MessageEndingBeforeTheItemIsMalformed) {
  values_test::ExpectMalformed({
      {"nothing", "", DecodeWith<SettingItemMarshaller>()},
      {"key length cut off", "01 00", DecodeWith<SettingItemMarshaller>()},
      {"key one short", "02 00 00 00 61", DecodeWith<SettingItemMarshaller>()},
      {"value missing", "02 00 00 00 61 62", DecodeWith<SettingItemMarshaller>()},
      {"value one short", "02 00 00 00 61 62 02 00 00 00 78", DecodeWith<SettingItemMarshaller>()},
      {"hostile key length", "ff ff ff 7f 00 00 00 00", DecodeWith<SettingItemMarshaller>()},
      {"negative value length", "00 00 00 00 fe ff ff ff 00", DecodeWith<SettingItemMarshaller>()},
  });
}

}  // namespace
