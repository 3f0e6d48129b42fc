#include <accounti/ListMarshaller.h>

#include <functional>
#include <string>
#include <vector>

#include <accounti/SettingItemsMarshaller.h>
#include <accounti/SettingKeysMarshaller.h>
#include <accounti/SettingValuesListMarshaller.h>
#include <accounti/SettingValuesMarshaller.h>
#include <gtest/gtest.h>

#include "Hex.h"
#include "WireRows.h"
#include "Values.h"

using namespace zam::iface::accounti;
using values_test::Item;
using testing_support::StreamOf;
using values_test::BadInputRow;
using values_test::DecodeWith;
using values_test::RowOf;
using values_test::Stream;

namespace {

// Elements follow the count with no padding or separator. The row "items ab=x, c=" reads as count
// 2 (4 bytes), key ab (4+2), value x (4+1), key c (4+1) and an empty value (4), 24 bytes in total.
// An empty text or an empty inner list still costs its four length bytes, which is why "one empty
// key" differs from "no keys".
TEST(ListMarshaller, WritesGoldenBytesAndDecodesThemBack) {
  values_test::ExpectWireRows({
      RowOf<SettingKeysMarshaller>("no keys", SettingKeys{}, "00 00 00 00"),
      RowOf<SettingKeysMarshaller>("keys a, b", SettingKeys{"a", "b"},
                                   "02 00 00 00 01 00 00 00 61 01 00 00 00 62"),
      RowOf<SettingKeysMarshaller>("one empty key", SettingKeys{""}, "01 00 00 00 00 00 00 00"),
      RowOf<SettingKeysMarshaller>("key with zero byte", SettingKeys{std::string("a\0b", 3)},
                                   "01 00 00 00 03 00 00 00 61 00 62"),
      RowOf<SettingValuesMarshaller>("no values", SettingValues{}, "00 00 00 00"),
      RowOf<SettingValuesMarshaller>("values v, w", SettingValues{"v", "w"},
                                     "02 00 00 00 01 00 00 00 76 01 00 00 00 77"),
      RowOf<SettingValuesMarshaller>("two empty values", SettingValues{"", ""},
                                     "02 00 00 00 00 00 00 00 00 00 00 00"),
      RowOf<SettingItemsMarshaller>("no items", std::vector<SettingItem>{}, "00 00 00 00"),
      RowOf<SettingItemsMarshaller>("one default item", std::vector<SettingItem>{SettingItem()},
                                    "01 00 00 00 00 00 00 00 00 00 00 00"),
      RowOf<SettingItemsMarshaller>("items ab=x, c=", std::vector<SettingItem>{Item("ab", "x"), Item("c", "")},
                                    "02 00 00 00 02 00 00 00 61 62 01 00 00 00 78 01 00 00 00 63 00 00 00 00"),
      RowOf<SettingValuesListMarshaller>("no lists", std::vector<SettingValues>{}, "00 00 00 00"),
      RowOf<SettingValuesListMarshaller>("one empty list", std::vector<SettingValues>{SettingValues{}},
                                         "01 00 00 00 00 00 00 00"),
      RowOf<SettingValuesListMarshaller>("two empty lists", std::vector<SettingValues>{{}, {}},
                                         "02 00 00 00 00 00 00 00 00 00 00 00"),
      RowOf<SettingValuesListMarshaller>("lists (v, w), ()",
                                         std::vector<SettingValues>{SettingValues{"v", "w"}, SettingValues{}},
                                         "02 00 00 00 02 00 00 00 01 00 00 00 76 01 00 00 00 77 00 00 00 00"),
      RowOf<SettingValuesListMarshaller>("list holding one empty value",
                                         std::vector<SettingValues>{SettingValues{""}},
                                         "01 00 00 00 01 00 00 00 00 00 00 00"),
  });
}

// The keys are deliberately out of alphabetical order: a decoder that sorted its result would
// still pass the "keys a, b" row above, but not this.
TEST(ListMarshaller, KeysComeBackInWireOrder) {
  EXPECT_EQ((SettingKeys{"b", "a"}),
            SettingKeysMarshaller::Decode(StreamOf("02 00 00 00 01 00 00 00 62 01 00 00 00 61"), nullptr));
}

// Each list codec as "decode and tell how many elements came out".
struct ListCodec {
  const char* name;
  // Takes the stream handle by value, yet the handle refers to the caller's stream, so the caller
  // can still ask afterwards how many bytes were left unread.
  std::function<std::size_t(Stream)> decodedSize;
};

// The decoders return different container types. Reducing each result to its size() gives them one
// signature, so that a single table can hold them.
template <class Codec>
ListCodec CodecRow(const char* name) {
  return {name, [](Stream stream) { return Codec::Decode(stream, nullptr).size(); }};
}

const ListCodec kListCodecs[] = {
    CodecRow<SettingKeysMarshaller>("SettingKeys"),
    CodecRow<SettingValuesMarshaller>("SettingValues"),
    CodecRow<SettingItemsMarshaller>("SettingItems"),
    CodecRow<SettingValuesListMarshaller>("SettingValuesList"),
};

TEST(ListMarshaller, CountBelowOneIsAnEmptyListAndReadsNothingMore) {
  // The trailing bytes would be a valid first element; none of them may be taken.
  const char* const kCounts[] = {
      "00 00 00 00",  // zero
      "ff ff ff ff",  // minus one
      "00 00 00 80",  // the smallest int
  };
  for (const ListCodec& codec : kListCodecs) {
    for (const char* count : kCounts) {
      // Four count bytes plus eight zero bytes make 12, so 8 remaining proves that the count alone
      // was consumed. Eight zero bytes are enough for an empty element of any of the four kinds,
      // the item being the largest with two zero lengths. The count is taken as signed: ff ff ff
      // ff means -1 and gives an empty list, not 4294967295 elements.
      Stream stream = StreamOf(std::string(count) + " 00 00 00 00 00 00 00 00");
      EXPECT_EQ(0u, codec.decodedSize(stream)) << codec.name << " " << count;
      EXPECT_EQ(8u, stream->Remaining()) << codec.name << " " << count;
    }
  }
}

TEST(ListMarshaller, MessageEndingBeforeTheListIsMalformed) {
  // A decoder that set aside room from a hostile count would fail with bad_alloc (or stop
  // under the sanitizers) before the bytes run out; here it must see the end of the message.
  const char* const kShortMessages[] = {
      "",                                    // no count
      "01 00 00",                            // count cut off
      "01 00 00 00",                         // count 1, no element
      "ff ff ff 7f 00 00 00 00",             // 2^31 - 1 announced, room for one element or less
      "00 00 00 40 00 00 00 00 00 00 00 00", // 2^30 announced
  };
  std::vector<BadInputRow> rows;
  // Each short message runs through all four codecs. The smallest key, value or inner list takes 4
  // bytes and the smallest item takes 8, so with "ff ff ff 7f 00 00 00 00" a key list gets one
  // empty key before the bytes run out, while an item list fails inside its first item.
  for (const char* hex : kShortMessages) {
    rows.push_back({"SettingKeys", hex, DecodeWith<SettingKeysMarshaller>()});
    rows.push_back({"SettingValues", hex, DecodeWith<SettingValuesMarshaller>()});
    rows.push_back({"SettingItems", hex, DecodeWith<SettingItemsMarshaller>()});
    rows.push_back({"SettingValuesList", hex, DecodeWith<SettingValuesListMarshaller>()});
  }
  // Count 2, but the message ends after the first whole key, so the length of the second key is
  // what cannot be read.
  rows.push_back({"keys: one short", "02 00 00 00 01 00 00 00 61", DecodeWith<SettingKeysMarshaller>()});
  rows.push_back({"keys: text length beyond the message", "01 00 00 00 05 00 00 00 61",
                  DecodeWith<SettingKeysMarshaller>()});
  // A negative length is treated unlike a negative count: the count gives an empty list, whereas
  // the text length must be refused and not taken for an empty text.
  rows.push_back({"keys: negative text length", "01 00 00 00 ff ff ff ff 61", DecodeWith<SettingKeysMarshaller>()});
  rows.push_back({"items: value missing", "01 00 00 00 01 00 00 00 61", DecodeWith<SettingItemsMarshaller>()});
  // The eight bytes after the count form exactly one empty item, so the decoder has to fail on the
  // second one.
  rows.push_back({"items: 2^31 - 1 of 8-byte items in 8 bytes", "ff ff ff 7f 00 00 00 00 00 00 00 00",
                  DecodeWith<SettingItemsMarshaller>()});
  // The inner list announces two values and the last four bytes supply one empty value, so the
  // shortage shows up one level down from the outer count.
  rows.push_back({"lists: inner list one short", "01 00 00 00 02 00 00 00 00 00 00 00",
                  DecodeWith<SettingValuesListMarshaller>()});
  rows.push_back({"lists: hostile inner count", "01 00 00 00 ff ff ff 7f 00 00 00 00",
                  DecodeWith<SettingValuesListMarshaller>()});
  values_test::ExpectMalformed(rows);
}

}  // namespace
