#include <accounti/PrimitiveMarshaller.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <ipc2/ipc2.h>

#include "Hex.h"
#include "RequestHeader.h"

namespace ipc2 = zam::proglibs::ipc2;
using namespace zam::iface::accounti;
using testing_support::HexOf;
using testing_support::StreamOf;

namespace {

using Stream = std::shared_ptr<ipc2::ByteStream>;

struct GoldenCase {
  const char* name;
  int size;
  std::function<void(Stream)> write;
  const char* hex;
};

const GoldenCase kGoldenCases[] = {
    {"bool true", 1, [](Stream s) { PrimitiveMarshaller<bool>::Encode(s, true, nullptr); }, "01"},
    {"bool false", 1, [](Stream s) { PrimitiveMarshaller<bool>::Encode(s, false, nullptr); }, "00"},
    {"byte", 1, [](Stream s) { PrimitiveMarshaller<unsigned char>::Encode(s, 0xfe, nullptr); }, "fe"},
    {"int -1", 4, [](Stream s) { PrimitiveMarshaller<int>::Encode(s, -1, nullptr); }, "ff ff ff ff"},
    {"int 1", 4, [](Stream s) { PrimitiveMarshaller<int>::Encode(s, 1, nullptr); }, "01 00 00 00"},
    {"int order", 4, [](Stream s) { PrimitiveMarshaller<int>::Encode(s, 0x01020304, nullptr); }, "04 03 02 01"},
    {"long long", 8, [](Stream s) { PrimitiveMarshaller<long long>::Encode(s, -2, nullptr); },
     "fe ff ff ff ff ff ff ff"},
    {"double 1.0", 8, [](Stream s) { PrimitiveMarshaller<double>::Encode(s, 1.0, nullptr); },
     "00 00 00 00 00 00 f0 3f"},
    {"text abc", 7, [](Stream s) { PrimitiveMarshaller<std::string>::Encode(s, "abc", nullptr); },
     "03 00 00 00 61 62 63"},
    {"empty text", 4, [](Stream s) { PrimitiveMarshaller<std::string>::Encode(s, "", nullptr); }, "00 00 00 00"},
    {"text with zero byte", 7,
     [](Stream s) { PrimitiveMarshaller<std::string>::Encode(s, std::string("a\0b", 3), nullptr); },
     "03 00 00 00 61 00 62"},
    {"header 5/2/3", 9, [](Stream s) { WriteRequestHeader(s, 5, 2, 3, nullptr); }, "05 00 00 00 02 03 00 00 00"},
};

TEST(PrimitiveMarshaller, WritesGoldenBytesAndExactSizes) {
  for (const GoldenCase& c : kGoldenCases) {
    auto stream = std::make_shared<ipc2::ByteStream>(static_cast<unsigned int>(c.size));
    c.write(stream);
    EXPECT_EQ(c.hex, HexOf(*stream)) << c.name;
    EXPECT_EQ(stream->Capacity(), stream->Size()) << c.name;
  }
}

TEST(PrimitiveMarshaller, SizeOfMatchesTheTable) {
  EXPECT_EQ(1, PrimitiveMarshaller<bool>::SizeOf(true));
  EXPECT_EQ(1, PrimitiveMarshaller<unsigned char>::SizeOf(7));
  EXPECT_EQ(4, PrimitiveMarshaller<int>::SizeOf(7));
  EXPECT_EQ(8, PrimitiveMarshaller<long long>::SizeOf(7));
  EXPECT_EQ(8, PrimitiveMarshaller<double>::SizeOf(7));
  EXPECT_EQ(7, PrimitiveMarshaller<std::string>::SizeOf("abc"));
  EXPECT_EQ(4, PrimitiveMarshaller<std::string>::SizeOf(""));
}

TEST(PrimitiveMarshaller, DecodesWhatItEncodes) {
  EXPECT_TRUE(PrimitiveMarshaller<bool>::Decode(StreamOf("02"), nullptr)) << "any non-zero byte is true";
  EXPECT_FALSE(PrimitiveMarshaller<bool>::Decode(StreamOf("00"), nullptr));
  EXPECT_EQ(-1, PrimitiveMarshaller<int>::Decode(StreamOf("ff ff ff ff"), nullptr));
  EXPECT_EQ(std::numeric_limits<long long>::min(),
            PrimitiveMarshaller<long long>::Decode(StreamOf("00 00 00 00 00 00 00 80"), nullptr));
  EXPECT_EQ(1.0, PrimitiveMarshaller<double>::Decode(StreamOf("00 00 00 00 00 00 f0 3f"), nullptr));
  EXPECT_TRUE(std::isnan(PrimitiveMarshaller<double>::Decode(StreamOf("01 00 00 00 00 00 f8 7f"), nullptr)));
  EXPECT_EQ(std::string("a\0b", 3), PrimitiveMarshaller<std::string>::Decode(StreamOf("03 00 00 00 61 00 62"), nullptr));
}

TEST(PrimitiveMarshaller, EmptyTextReadsNothingAfterItsLength) {
  auto stream = StreamOf("00 00 00 00 99");
  EXPECT_EQ("", PrimitiveMarshaller<std::string>::Decode(stream, nullptr));
  EXPECT_EQ(1u, stream->Remaining());
}

TEST(PrimitiveMarshaller, TruncatedValuesAreMalformed) {
  const char* const kTruncatedTexts[] = {
      "",                        // no length at all
      "03 00 00",                // length cut off
      "03 00 00 00 61 62",       // one byte short
      "ff ff ff ff 61",          // negative length
      "ff ff ff 7f 00 00 00 00", // 2^31 - 1 announced, 4 bytes there
  };
  for (const char* hex : kTruncatedTexts) {
    EXPECT_THROW(PrimitiveMarshaller<std::string>::Decode(StreamOf(hex), nullptr), ipc2::MalformedMessage) << hex;
  }
  EXPECT_THROW(PrimitiveMarshaller<int>::Decode(StreamOf("01 02 03"), nullptr), ipc2::MalformedMessage);
  EXPECT_THROW(PrimitiveMarshaller<long long>::Decode(StreamOf("01 02 03 04 05 06 07"), nullptr),
               ipc2::MalformedMessage);
  EXPECT_THROW(PrimitiveMarshaller<bool>::Decode(StreamOf(""), nullptr), ipc2::MalformedMessage);
}

}  // namespace
