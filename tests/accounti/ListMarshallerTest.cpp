#include <accounti/ListMarshaller.h>

#include <functional>
#include <stdexcept>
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

TEST(ListMarshaller, KeysComeBackInWireOrder) {
  EXPECT_EQ((SettingKeys{"b", "a"}),
            SettingKeysMarshaller::Decode(StreamOf("02 00 00 00 01 00 00 00 62 01 00 00 00 61"), nullptr));
}

// Each list codec as "decode and tell how many elements came out".
struct ListCodec {
  const char* name;
  std::function<std::size_t(Stream)> decodedSize;
};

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
  for (const char* hex : kShortMessages) {
    rows.push_back({"SettingKeys", hex, DecodeWith<SettingKeysMarshaller>()});
    rows.push_back({"SettingValues", hex, DecodeWith<SettingValuesMarshaller>()});
    rows.push_back({"SettingItems", hex, DecodeWith<SettingItemsMarshaller>()});
    rows.push_back({"SettingValuesList", hex, DecodeWith<SettingValuesListMarshaller>()});
  }
  rows.push_back({"keys: one short", "02 00 00 00 01 00 00 00 61", DecodeWith<SettingKeysMarshaller>()});
  rows.push_back({"keys: text length beyond the message", "01 00 00 00 05 00 00 00 61",
                  DecodeWith<SettingKeysMarshaller>()});
  rows.push_back({"keys: negative text length", "01 00 00 00 ff ff ff ff 61", DecodeWith<SettingKeysMarshaller>()});
  rows.push_back({"items: value missing", "01 00 00 00 01 00 00 00 61", DecodeWith<SettingItemsMarshaller>()});
  rows.push_back({"items: 2^31 - 1 of 8-byte items in 8 bytes", "ff ff ff 7f 00 00 00 00 00 00 00 00",
                  DecodeWith<SettingItemsMarshaller>()});
  rows.push_back({"lists: inner list one short", "01 00 00 00 02 00 00 00 00 00 00 00",
                  DecodeWith<SettingValuesListMarshaller>()});
  rows.push_back({"lists: hostile inner count", "01 00 00 00 ff ff ff 7f 00 00 00 00",
                  DecodeWith<SettingValuesListMarshaller>()});
  values_test::ExpectMalformed(rows);
}

// A refused field is refused by the message itself, where it begins: the text names the bytes
// asked, the offset and what was left, and every whole field before it has been read.
TEST(ListMarshaller, RefusalNamesTheFieldThatRunsPastTheEnd) {
  struct Case {
    const char* name;
    std::string hex;
    unsigned int readFirst;  // bytes of something else read before the list
    std::function<void(Stream)> decode;
    const char* refusal;
    unsigned int remainingAfter;
  };
  const Case kCases[] = {
      {"key longer than the message", "01 00 00 00 05 00 00 00 61", 0, DecodeWith<SettingKeysMarshaller>(),
       "message too short: 5 bytes asked at offset 8, 1 left", 1},
      {"negative key length", "01 00 00 00 ff ff ff ff 61", 0, DecodeWith<SettingKeysMarshaller>(),
       "message too short: 4294967295 bytes asked at offset 8, 1 left", 1},
      {"item without its value", "01 00 00 00 01 00 00 00 61", 0, DecodeWith<SettingItemsMarshaller>(),
       "message too short: 4 bytes asked at offset 9, 0 left", 0},
      {"inner list one value short", "01 00 00 00 02 00 00 00 00 00 00 00", 0,
       DecodeWith<SettingValuesListMarshaller>(), "message too short: 4 bytes asked at offset 12, 0 left", 0},
      {"list after a header byte", "aa 01 00 00 00 03 00 00 00 61", 1, DecodeWith<SettingValuesMarshaller>(),
       "message too short: 3 bytes asked at offset 9, 1 left", 1},
  };
  for (const Case& c : kCases) {
    Stream stream = StreamOf(c.hex);
    stream->Read(c.readFirst);
    try {
      c.decode(stream);
      ADD_FAILURE() << c.name << ": decoded";
    } catch (const zam::proglibs::ipc2::MalformedMessage& refused) {
      EXPECT_STREQ(c.refusal, refused.what()) << c.name;
    }
    EXPECT_EQ(c.remainingAfter, stream->Remaining()) << c.name;
  }
}

TEST(ListMarshaller, ValuesBackToBackDecodeEachFromWhereTheLastEnded) {
  Stream stream = StreamOf("01 00 00 00 01 00 00 00 61  01 00 00 00 01 00 00 00 62 01 00 00 00 63  07 00 00 00");
  EXPECT_EQ((SettingKeys{"a"}), SettingKeysMarshaller::Decode(stream, nullptr));
  EXPECT_EQ((std::vector<SettingItem>{Item("b", "c")}), SettingItemsMarshaller::Decode(stream, nullptr));
  EXPECT_EQ(7, PrimitiveMarshaller<int>::Decode(stream, nullptr));
  EXPECT_EQ(0u, stream->Remaining());
}

// A value is written whole or not at all: a buffer sized one byte short refuses it as the
// buffer refuses any write, and keeps no part of it.
TEST(ListMarshaller, EncodeIntoABufferOneByteShortWritesNothing) {
  const std::vector<SettingItem> items{Item("ab", "x"), Item("c", "")};
  const std::vector<SettingValues> lists{SettingValues{"v", "w"}, SettingValues{}};
  struct Case {
    const char* name;
    int size;
    std::function<void(Stream)> encode;
  };
  const Case kCases[] = {
      {"SettingKeys", SettingKeysMarshaller::SizeOf(SettingKeys{"a", "b"}),
       [](Stream s) { SettingKeysMarshaller::Encode(s, SettingKeys{"a", "b"}, nullptr); }},
      {"SettingItems", SettingItemsMarshaller::SizeOf(items),
       [&items](Stream s) { SettingItemsMarshaller::Encode(s, items, nullptr); }},
      {"SettingValuesList", SettingValuesListMarshaller::SizeOf(lists),
       [&lists](Stream s) { SettingValuesListMarshaller::Encode(s, lists, nullptr); }},
  };
  for (const Case& c : kCases) {
    auto stream = std::make_shared<zam::proglibs::ipc2::ByteStream>(static_cast<unsigned int>(c.size - 1));
    try {
      c.encode(stream);
      ADD_FAILURE() << c.name << ": encoded";
    } catch (const std::length_error& refused) {
      const std::string expected = "ByteStream::Write: " + std::to_string(c.size) + " bytes do not fit, " +
                                   std::to_string(c.size - 1) + " of " + std::to_string(c.size - 1) + " left";
      EXPECT_EQ(expected, refused.what()) << c.name;
    }
    EXPECT_EQ(0u, stream->Size()) << c.name;
  }
}

}  // namespace
