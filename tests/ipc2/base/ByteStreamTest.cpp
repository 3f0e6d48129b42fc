#include <stdexcept>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <ipc2/ipc2.h>

#include "Hex.h"

namespace ipc2 = zam::proglibs::ipc2;
using testing_support::HexOf;

TEST(ByteStream, WritesUpToCapacityAndRefusesMore) {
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

TEST(ByteStream, ExtendGrowsAPeerSizedBufferAndRefusesWhatWriteRefuses) {
  // A buffer with less storage than capacity (as a peer's message arrives) must grow for the
  // claimed bytes, keep what was written before, and move nothing that was stored after.
  ipc2::ByteStream stream(300, 0);
  const unsigned char head[] = {1, 2, 3};
  stream.Write(head, 3);
  unsigned char* place = stream.Extend(200);
  for (unsigned int i = 0; i < 200; ++i) place[i] = static_cast<unsigned char>(i);
  EXPECT_EQ(203u, stream.Size());
  EXPECT_EQ("01 02 03 00 01", HexOf(stream.Read(5), 5));
  stream.Read(197);
  EXPECT_EQ("c7", HexOf(stream.Read(1), 1));

  // Both refuse 98 more bytes with the same text, and leave the buffer as it was.
  const std::vector<unsigned char> tooMany(98, 0);
  std::string writeRefusal, extendRefusal;
  try {
    stream.Write(tooMany.data(), 98);
  } catch (const std::length_error& error) {
    writeRefusal = error.what();
  }
  try {
    stream.Extend(98);
  } catch (const std::length_error& error) {
    extendRefusal = error.what();
  }
  EXPECT_EQ("ByteStream::Write: 98 bytes do not fit, 97 of 300 left", writeRefusal);
  EXPECT_EQ(writeRefusal, extendRefusal);
  EXPECT_EQ(203u, stream.Size());
  EXPECT_NO_THROW(stream.Extend(97));
  EXPECT_EQ(300u, stream.Size());
}

// A connection hands out one message of no bytes for every empty reply, to every thread at
// once: taking or giving no bytes must change no field of it (the thread checker sees a store).
TEST(ByteStream, NoBytesWrittenOrReadChangeNothingSoThreadsMayShareAnEmptyMessage) {
  ipc2::ByteStream empty(0);
  auto use = [&empty] {
    for (int i = 0; i < 1000; ++i) {
      empty.Write(nullptr, 0);
      empty.Extend(0);
      empty.Commit(0);
      empty.Read(0);
    }
  };
  std::thread other(use);
  use();
  other.join();
  EXPECT_EQ(0u, empty.Size());
  EXPECT_EQ(0u, empty.Position());
}
