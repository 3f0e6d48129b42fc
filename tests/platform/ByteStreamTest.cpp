/*
 * Checks the bounds of ipc2::ByteStream on both sides. Writing past the capacity throws
 * std::length_error, and reading past the written bytes throws MalformedMessage; in both cases the
 * stream stays as it was.
 */
#include <stdexcept>

#include <gtest/gtest.h>
#include <ipc2/ipc2.h>

#include "Hex.h"

namespace ipc2 = zam::proglibs::ipc2;
using testing_support::HexOf;

TEST(ByteStream, WritesUpToCapacityAndRefusesMore) {
  // Capacity 0 covers the stream that accepts an empty write and refuses the first byte.
  for (unsigned int capacity : {0u, 3u, 64u, 65u, 1000u}) {
    ipc2::ByteStream stream(capacity);
    std::vector<unsigned char> bytes(capacity, 0xab);
    stream.Write(bytes.data(), capacity);
    EXPECT_EQ(capacity, stream.Size()) << capacity;
    unsigned char one = 1;
    EXPECT_THROW(stream.Write(&one, 1), std::length_error) << capacity;
    EXPECT_EQ(capacity, stream.Size()) << "a refused write writes nothing";
  }
}

TEST(ByteStream, ReadPastTheWrittenBytesIsMalformedAndAdvancesNothing) {
  ipc2::ByteStream stream(8);
  const unsigned char bytes[] = {1, 2, 3};
  stream.Write(bytes, 3);  // 5 bytes of capacity stay unwritten and must never be read
  EXPECT_EQ("01 02", HexOf(stream.Read(2), 2));
  EXPECT_THROW(stream.Read(2), ipc2::MalformedMessage);
  EXPECT_EQ(1u, stream.Remaining());
  // With 2 bytes already read, a 32-bit sum of position and count would wrap to 1 and seem to fit
  // within the 3 written.
  EXPECT_THROW(stream.Read(0xffffffffu), ipc2::MalformedMessage);
  EXPECT_EQ("03", HexOf(stream.Read(1), 1));
  EXPECT_EQ(0u, stream.Remaining());
  EXPECT_NO_THROW(stream.Read(0));
}

TEST(ByteStream, MalformedMessageIsARuntimeError) {
  ipc2::ByteStream stream(0);
  try {
    stream.Read(4);
    FAIL() << "no exception";
  } catch (const std::runtime_error& error) {
    EXPECT_NE(nullptr, dynamic_cast<const ipc2::MalformedMessage*>(&error));
  }
}
