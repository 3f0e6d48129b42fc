#ifndef ACCOUNTI_TESTS_VALUES_WIREROWS_H
#define ACCOUNTI_TESTS_VALUES_WIREROWS_H

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <accounti/ToString.h>
#include <gtest/gtest.h>
#include <ipc2/ByteStream.h>
#include <ipc2/MalformedMessage.h>

#include "Hex.h"

namespace values_test {

using Stream = std::shared_ptr<zam::proglibs::ipc2::ByteStream>;

// One golden row: a value, the exact bytes a peer sees for it; the same bytes decode back.
struct WireRow {
  std::string name;
  std::string hex;
  std::function<int()> sizeOf;
  std::function<void(Stream)> encode;
  // Decodes one value and tells what came out when it differs from the row's value.
  std::function<std::string(Stream)> decodeMismatch;
};

template <class Codec, class T>
WireRow RowOf(std::string name, T value, std::string hex) {
  return WireRow{std::move(name), std::move(hex), [value] { return Codec::SizeOf(value); },
                 [value](Stream stream) { Codec::Encode(stream, value, nullptr); },
                 [value](Stream stream) {
                   T decoded = Codec::Decode(stream, nullptr);
                   using zam::iface::accounti::ToString;
                   return decoded == value ? std::string() : "decoded " + ToString(decoded);
                 }};
}

// SizeOf is the row's byte count, Encode into a buffer of exactly SizeOf bytes writes the row's
// bytes and fills it (a buffer never grows, so one byte too many throws), and the row's bytes
// decode to an equal value with nothing left over.
inline void ExpectWireRows(const std::vector<WireRow>& rows) {
  for (const WireRow& row : rows) {
    SCOPED_TRACE(row.name);
    const int size = row.sizeOf();
    EXPECT_EQ(static_cast<int>(testing_support::BytesOf(row.hex).size()), size);
    auto out = std::make_shared<zam::proglibs::ipc2::ByteStream>(static_cast<unsigned int>(size));
    EXPECT_NO_THROW(row.encode(out));
    EXPECT_EQ(row.hex, testing_support::HexOf(*out));
    EXPECT_EQ(out->Capacity(), out->Size());

    Stream in = testing_support::StreamOf(row.hex);
    EXPECT_EQ("", row.decodeMismatch(in));
    EXPECT_EQ(0u, in->Remaining());
  }
}

// Bytes from outside that one decoder must refuse with MalformedMessage.
struct BadInputRow {
  std::string name;
  std::string hex;
  std::function<void(Stream)> decode;
};

template <class Codec>
std::function<void(Stream)> DecodeWith() {
  return [](Stream stream) { Codec::Decode(stream, nullptr); };
}

inline void ExpectMalformed(const std::vector<BadInputRow>& rows) {
  for (const BadInputRow& row : rows) {
    EXPECT_THROW(row.decode(testing_support::StreamOf(row.hex)), zam::proglibs::ipc2::MalformedMessage)
        << row.name << ": " << row.hex;
  }
}

}  // namespace values_test

#endif  // ACCOUNTI_TESTS_VALUES_WIREROWS_H
