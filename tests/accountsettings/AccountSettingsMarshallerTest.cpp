#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include <accountsettings/accountsettings.h>
#include <gtest/gtest.h>
#include <ipc2/ByteStream.h>

#include "Hex.h"

namespace accountsettings = zam::iface::accountsettings;
using testing_support::HexOf;
using testing_support::StreamOf;

namespace {

using Stream = std::shared_ptr<zam::proglibs::ipc2::ByteStream>;

struct Row {
  const char* name;
  const char* hex;
  std::function<int()> sizeOf;
  std::function<void(Stream)> encode;
  std::function<bool(Stream)> decodesBack;
};

template <class Codec, class T>
Row RowOf(const char* name, T value, const char* hex) {
  return {name, hex, [value] { return Codec::SizeOf(value); },
          [value](Stream stream) { Codec::Encode(stream, value, nullptr); },
          [value](Stream stream) { return Codec::Decode(stream, nullptr) == value; }};
}

const Row kRows[] = {
    RowOf<accountsettings::SubmitterInfoMarshaller>(
        "submitter u@h, no application, process -1", accountsettings::SubmitterInfo{"u", "h", "", -1},
        "01 00 00 00 75 01 00 00 00 68 00 00 00 00 ff ff ff ff"),
    RowOf<accountsettings::SubmitterInfoMarshaller>("default submitter", accountsettings::SubmitterInfo{},
                                                     "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"),
    RowOf<accountsettings::AccountingStructMarshaller>(
        "record a, no document, 3 pages, 4 copies, -2 bytes", accountsettings::AccountingStruct{"a", "", 3, 4, -2},
        "01 00 00 00 61 00 00 00 00 03 00 00 00 04 00 00 00 fe ff ff ff ff ff ff ff"),
    RowOf<accountsettings::AccountingStructMarshaller>(
        "record with a zero byte in its account", accountsettings::AccountingStruct{std::string("a\0b", 3), "d", 0, 0, 1ll << 40},
        "03 00 00 00 61 00 62 01 00 00 00 64 00 00 00 00 00 00 00 00 00 00 00 00 00 01 00 00"),
};

TEST(AccountSettingsMarshaller, WritesGoldenBytesAndDecodesThemBack) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    const int size = row.sizeOf();
    EXPECT_EQ(static_cast<int>(testing_support::BytesOf(row.hex).size()), size);
    auto out = std::make_shared<zam::proglibs::ipc2::ByteStream>(static_cast<unsigned int>(size));
    EXPECT_NO_THROW(row.encode(out));
    EXPECT_EQ(row.hex, HexOf(*out));

    Stream in = StreamOf(row.hex);
    EXPECT_TRUE(row.decodesBack(in));
    EXPECT_EQ(0u, in->Remaining());
  }
}

// A record is written whole or not at all: one byte short, the buffer refuses all of it.
TEST(AccountSettingsMarshaller, EncodeIntoABufferOneByteShortWritesNothing) {
  for (const Row& row : kRows) {
    auto out = std::make_shared<zam::proglibs::ipc2::ByteStream>(static_cast<unsigned int>(row.sizeOf() - 1));
    EXPECT_THROW(row.encode(out), std::length_error) << row.name;
    EXPECT_EQ(0u, out->Size()) << row.name;
  }
}

}  // namespace
