// The writer of one socket: how long a stalled peer may hold a frame, and frames that must never
// make their thread wait.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "FrameWriter.h"

namespace ipc2 = zam::proglibs::ipc2;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Both ends of a socket pair, with small buffers so that a peer that reads nothing fills them.
struct SocketPair {
  SocketPair() {
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
    int small = 4096;
    ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ::setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  }
  ~SocketPair() {
    for (int fd : fds) ::close(fd);
  }
  // Reads what the peer end has until count bytes came or nothing more arrives for a while.
  std::vector<unsigned char> Read(std::size_t count) {
    std::vector<unsigned char> bytes;
    unsigned char chunk[65536];
    auto quiet = Clock::now() + 5s;
    while (bytes.size() < count && Clock::now() < quiet) {
      ssize_t got = ::recv(fds[1], chunk, sizeof chunk, MSG_DONTWAIT);
      if (got > 0) {
        bytes.insert(bytes.end(), chunk, chunk + got);
        quiet = Clock::now() + 5s;
      } else {
        std::this_thread::sleep_for(1ms);
      }
    }
    return bytes;
  }
  int fds[2] = {-1, -1};
};

ipc2::FrameHeader HeaderOf(std::size_t size, std::uint32_t callId) {
  ipc2::FrameHeader header;
  header.length = static_cast<std::uint32_t>(size);
  header.callId = callId;
  return header;
}

TEST(FrameWriter, AStalledPeerHoldsAFrameNoLongerThanTheStallTimeInAll) {
  SocketPair pair;
  ipc2::FrameWriter writer(pair.fds[0], 0, 500);
  // The peer takes a little now and then: each partial write makes progress, and the clock must
  // still run across the whole frame (4 MiB at this pace would take a minute).
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    unsigned char chunk[4096];
    while (!done.load()) {
      (void)::recv(pair.fds[1], chunk, sizeof chunk, MSG_DONTWAIT);
      std::this_thread::sleep_for(50ms);
    }
  });
  std::vector<unsigned char> payload(4u << 20, 7);
  auto start = Clock::now();
  EXPECT_EQ(ipc2::FrameWriter::Result::TimedOut,
            writer.Write(HeaderOf(payload.size(), 1), payload.data(), payload.size()));
  auto took = Clock::now() - start;
  done.store(true);
  trickle.join();
  EXPECT_GE(took, 500ms);
  EXPECT_LT(took, 10s) << "the stall clock restarted with partial writes";
  EXPECT_EQ(ipc2::FrameWriter::Result::TimedOut, writer.Write(HeaderOf(0, 2), nullptr, 0)) << "the stream is broken";
}

TEST(FrameWriter, AFrameThatMayNeverBlockGoesBehindAStuckSenderAtOnce) {
  SocketPair pair;
  ipc2::FrameWriter writer(pair.fds[0], 4096, 20000);
  std::vector<unsigned char> large(256 * 1024, 1);
  std::atomic<bool> largeDone{false};
  std::thread sender([&] {
    EXPECT_EQ(ipc2::FrameWriter::Result::Written, writer.Write(HeaderOf(large.size(), 1), large.data(), large.size()));
    largeDone.store(true);
  });
  std::this_thread::sleep_for(100ms);  // the sender is in its write, the peer reads nothing
  const unsigned char release[4] = {1, 0, 0, 0};
  // Past the queue limit too: a frame that may never block is taken whatever the pending size.
  std::vector<unsigned char> pastLimit(8192, 2);
  EXPECT_EQ(ipc2::FrameWriter::Result::Written, writer.Write(HeaderOf(4, 2), release, 4, ipc2::FrameWriter::Mode::NeverBlock));
  EXPECT_EQ(ipc2::FrameWriter::Result::Written,
            writer.Write(HeaderOf(pastLimit.size(), 3), pastLimit.data(), pastLimit.size(),
                         ipc2::FrameWriter::Mode::NeverBlock));
  EXPECT_FALSE(largeDone.load()) << "the stuck sender is still stuck";
  std::size_t total = 3 * ipc2::FrameHeader::kSize + large.size() + 4 + pastLimit.size();
  std::vector<unsigned char> bytes = pair.Read(total);
  sender.join();
  ASSERT_EQ(total, bytes.size());
  // In the order written: the large frame, then the two that went behind it.
  std::size_t at = ipc2::FrameHeader::kSize + large.size();
  EXPECT_EQ(2u, ipc2::FrameHeader::Load(bytes.data() + at).callId);
  EXPECT_EQ(3u, ipc2::FrameHeader::Load(bytes.data() + at + ipc2::FrameHeader::kSize + 4).callId);
}

TEST(FrameWriter, WhatAFullSocketLeavesOfAFrameThatMayNeverBlockIsSentByFlush) {
  SocketPair pair;
  ipc2::FrameWriter writer(pair.fds[0], 0, 20000);
  std::vector<unsigned char> payload(512 * 1024, 3);
  EXPECT_EQ(ipc2::FrameWriter::Result::Handed,
            writer.Write(HeaderOf(payload.size(), 1), payload.data(), payload.size(), ipc2::FrameWriter::Mode::NeverBlock));
  const unsigned char reply[1] = {9};
  EXPECT_EQ(ipc2::FrameWriter::Result::Written,
            writer.Write(HeaderOf(1, 2), reply, 1, ipc2::FrameWriter::Mode::MayDefer))
      << "deferred behind the frame left to Flush";
  std::vector<unsigned char> bytes;
  std::thread flusher([&] { EXPECT_EQ(ipc2::FrameWriter::Result::Written, writer.Flush()); });
  bytes = pair.Read(2 * ipc2::FrameHeader::kSize + payload.size() + 1);
  flusher.join();
  ASSERT_EQ(2 * ipc2::FrameHeader::kSize + payload.size() + 1, bytes.size());
  EXPECT_EQ(payload.size(), ipc2::FrameHeader::Load(bytes.data()).length);
  EXPECT_EQ(std::vector<unsigned char>(payload.size(), 3),
            std::vector<unsigned char>(bytes.begin() + ipc2::FrameHeader::kSize,
                                       bytes.begin() + ipc2::FrameHeader::kSize + static_cast<long>(payload.size())));
  EXPECT_EQ(2u, ipc2::FrameHeader::Load(bytes.data() + ipc2::FrameHeader::kSize + payload.size()).callId);
  EXPECT_EQ(ipc2::FrameWriter::Result::Written, writer.Flush()) << "nothing more is owed";
}

TEST(FrameWriter, AWriterThatWaitsForTheRoleSendsWhatANeverBlockFrameLeft) {
  SocketPair pair;
  ipc2::FrameWriter writer(pair.fds[0], 0, 20000);
  std::vector<unsigned char> payload(512 * 1024, 4);
  ASSERT_EQ(ipc2::FrameWriter::Result::Handed,
            writer.Write(HeaderOf(payload.size(), 1), payload.data(), payload.size(), ipc2::FrameWriter::Mode::NeverBlock));
  // Nobody calls Flush: the next writer that must wait does the sending.
  std::thread next([&] { EXPECT_EQ(ipc2::FrameWriter::Result::Written, writer.Write(HeaderOf(0, 2), nullptr, 0)); });
  std::vector<unsigned char> bytes = pair.Read(2 * ipc2::FrameHeader::kSize + payload.size());
  next.join();
  ASSERT_EQ(2 * ipc2::FrameHeader::kSize + payload.size(), bytes.size());
  EXPECT_EQ(2u, ipc2::FrameHeader::Load(bytes.data() + ipc2::FrameHeader::kSize + payload.size()).callId);
}

// The role passes between writers that take it without the lock and writers that queue or defer
// under it: every frame arrives once and whole, none cut into by another.
TEST(FrameWriter, FramesOfManyThreadsAtOnceArriveWholeAndOnce) {
  SocketPair pair;
  ipc2::FrameWriter writer(pair.fds[0], 64 * 1024, 20000);
  constexpr std::uint32_t kThreads = 8;
  constexpr std::uint32_t kFrames = 500;
  std::vector<std::thread> writers;
  for (std::uint32_t t = 0; t < kThreads; ++t) {
    writers.emplace_back([&writer, t] {
      for (std::uint32_t i = 0; i < kFrames; ++i) {
        const std::uint32_t callId = t * kFrames + i;
        // Sizes from none to several socket buffers, so that sends are short now and then.
        std::vector<unsigned char> payload((callId * 37) % 3000, static_cast<unsigned char>(callId));
        const auto mode = i % 3 == 0 ? ipc2::FrameWriter::Mode::Wait : ipc2::FrameWriter::Mode::MayDefer;
        EXPECT_EQ(ipc2::FrameWriter::Result::Written,
                  writer.Write(HeaderOf(payload.size(), callId), payload.data(), payload.size(), mode));
      }
    });
  }
  std::size_t total = 0;
  for (std::uint32_t callId = 0; callId < kThreads * kFrames; ++callId) {
    total += ipc2::FrameHeader::kSize + (callId * 37) % 3000;
  }
  std::vector<unsigned char> bytes = pair.Read(total);
  for (std::thread& each : writers) each.join();
  ASSERT_EQ(total, bytes.size());
  std::vector<bool> seen(kThreads * kFrames, false);
  for (std::size_t at = 0; at < bytes.size();) {
    ipc2::FrameHeader header = ipc2::FrameHeader::Load(bytes.data() + at);
    ASSERT_LT(header.callId, seen.size());
    ASSERT_FALSE(seen[header.callId]) << "frame " << header.callId << " came twice";
    seen[header.callId] = true;
    ASSERT_EQ((header.callId * 37) % 3000, header.length);
    at += ipc2::FrameHeader::kSize;
    for (std::uint32_t i = 0; i < header.length; ++i) {
      ASSERT_EQ(static_cast<unsigned char>(header.callId), bytes[at + i]) << "frame " << header.callId << " was cut into";
    }
    at += header.length;
  }
}

}  // namespace
