#include <accounti/PossibleValuesMarshaller.h>

#include <random>
#include <string>
#include <vector>

#include <accounti/ToString.h>
#include <gtest/gtest.h>
#include <ipc2/ByteStream.h>

#include "Hex.h"
#include "WireRows.h"
#include "Values.h"

namespace ipc2 = zam::proglibs::ipc2;
using namespace zam::iface::accounti;
using values_test::DecodeWith;
using values_test::Possible;
using values_test::RowOf;

namespace {

TEST(PossibleValuesMarshaller, WritesGoldenBytesAndDecodesThemBack) {
  values_test::ExpectWireRows({
      RowOf<PossibleValuesMarshaller>("default", PossibleValues(), "00 00 00 00 00 00 00 00"),
      RowOf<PossibleValuesMarshaller>("sub key k, values (v, w)", Possible({"k"}, {{"v", "w"}}),
                                      "01 00 00 00 01 00 00 00 6b "
                                      "01 00 00 00 02 00 00 00 01 00 00 00 76 01 00 00 00 77"),
      RowOf<PossibleValuesMarshaller>("sub keys only", Possible({"a", ""}, {}),
                                      "02 00 00 00 01 00 00 00 61 00 00 00 00 00 00 00 00"),
      RowOf<PossibleValuesMarshaller>("nested empty lists", Possible({}, {{}, {}, {""}}),
                                      "00 00 00 00 03 00 00 00 00 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00"),
  });
}

TEST(PossibleValuesMarshaller, ExampleHasSize27) {
  EXPECT_EQ(27, PossibleValuesMarshaller::SizeOf(Possible({"k"}, {{"v", "w"}})));
}

// Rows pin the bytes; this pins "SizeOf is what Encode writes" across many shapes of nesting,
// empty strings and empty inner lists included.
TEST(PossibleValuesMarshaller, SizeOfIsWhatEncodeWritesForManyShapes) {
  std::mt19937 random(20240611);
  auto text = [&random] { return std::string(random() % 4, static_cast<char>('a' + random() % 26)); };
  for (int round = 0; round < 200; ++round) {
    SettingKeys subKeys;
    for (unsigned i = random() % 4; i > 0; --i) subKeys.push_back(text());
    std::vector<SettingValues> values;
    for (unsigned i = random() % 4; i > 0; --i) {
      SettingValues list;
      for (unsigned j = random() % 3; j > 0; --j) list.push_back(text());
      values.push_back(list);
    }
    const PossibleValues original = Possible(subKeys, values);
    const int size = PossibleValuesMarshaller::SizeOf(original);
    auto stream = std::make_shared<ipc2::ByteStream>(static_cast<unsigned int>(size));
    PossibleValuesMarshaller::Encode(stream, original, nullptr);
    ASSERT_EQ(static_cast<unsigned int>(size), stream->Size()) << ToString(original);
    EXPECT_TRUE(original == PossibleValuesMarshaller::Decode(stream, nullptr)) << ToString(original);
    EXPECT_EQ(0u, stream->Remaining()) << ToString(original);
  }
}

TEST(PossibleValuesMarshaller, MessageEndingBeforeTheObjectIsMalformed) {
  values_test::ExpectMalformed({
      {"nothing", "", DecodeWith<PossibleValuesMarshaller>()},
      {"values missing", "00 00 00 00", DecodeWith<PossibleValuesMarshaller>()},
      {"sub keys one short", "02 00 00 00 01 00 00 00 61 00 00 00 00", DecodeWith<PossibleValuesMarshaller>()},
      {"inner list cut off", "00 00 00 00 01 00 00 00 01 00 00 00", DecodeWith<PossibleValuesMarshaller>()},
      {"hostile sub key count", "ff ff ff 7f 00 00 00 00", DecodeWith<PossibleValuesMarshaller>()},
      {"hostile list count", "00 00 00 00 ff ff ff 7f 00 00 00 00", DecodeWith<PossibleValuesMarshaller>()},
  });
}

}  // namespace
