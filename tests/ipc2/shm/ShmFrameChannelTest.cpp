// The shared-memory lane on its own: a ring's indices and copies, and two ShmFrameChannels over
// one region and a socketpair, the test playing either end and the hostile peer.
#include <fcntl.h>
#include <linux/futex.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Eventually.h"
#include "FrameBytes.h"
#include "ShmFrameChannel.h"
#include "ShmRegion.h"
#include "ShmRing.h"
#include "ThreadWaits.h"

namespace ipc2 = zam::proglibs::ipc2;
using namespace std::chrono_literals;
using examples_testing::Eventually;
using ipc2::ShmRing;

namespace {

constexpr unsigned int kRingLog = 12;  // the smallest ring: 4096 bytes
constexpr std::size_t kRing = std::size_t{1} << kRingLog;
constexpr unsigned int kFrameLimit = 1 << 20;

// One ring over private memory, as both of its ends see it.
struct LocalRing {
  std::vector<unsigned char> control = std::vector<unsigned char>(ShmRing::kControlSize);
  std::vector<unsigned char> data = std::vector<unsigned char>(kRing);
  ShmRing producer{control.data(), data.data(), kRing};
  ShmRing consumer{control.data(), data.data(), kRing};

  void SetIndex(std::size_t at, std::uint64_t value) { std::memcpy(control.data() + at, &value, sizeof value); }
};

std::vector<unsigned char> Pattern(std::size_t size, unsigned char seed) {
  std::vector<unsigned char> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>(seed + i * 7);
  return bytes;
}

TEST(ShmRing, BytesComeOutInOrderAcrossTheWrap) {
  // Each row: the ring is first advanced by offset bytes, so that the chunk wraps (or not).
  const struct {
    const char* name;
    std::size_t offset;
    std::size_t size;
  } kCases[] = {
      {"one byte", 0, 1},
      {"the whole ring", 0, kRing},
      {"wrapping by one byte", kRing - 1, 2},
      {"wrapping in the middle", kRing / 2 + 3, kRing - 5},
      {"the whole ring from its last byte", kRing - 1, kRing},
  };
  for (const auto& c : kCases) {
    LocalRing ring;
    std::vector<unsigned char> filler(c.offset, 0xee);
    std::size_t done = 0;
    iovec part{filler.data(), filler.size()};
    ASSERT_EQ(ShmRing::Result::Done, ring.producer.Put(&part, 1, done)) << c.name;
    std::vector<unsigned char> sink(kRing);
    ring.consumer.Take(sink.data(), sink.size(), done);
    // A frame's header and payload come as two parts of one write.
    std::vector<unsigned char> sent = Pattern(c.size, 3);
    iovec parts[2] = {{sent.data(), 1}, {sent.data() + 1, sent.size() - 1}};
    ASSERT_EQ(ShmRing::Result::Done, ring.producer.Put(parts, 2, done)) << c.name;
    EXPECT_EQ(c.size, done) << c.name;
    std::vector<unsigned char> got(kRing + 1);
    ASSERT_EQ(ShmRing::Result::Done, ring.consumer.Take(got.data(), got.size(), done)) << c.name;
    got.resize(done);
    EXPECT_EQ(sent, got) << c.name;
    EXPECT_EQ(ShmRing::Result::Empty, ring.consumer.Take(got.data(), 1, done)) << c.name;
  }
}

TEST(ShmRing, AFullRingTakesNothingMoreUntilItIsRead) {
  LocalRing ring;
  std::vector<unsigned char> bytes = Pattern(kRing + 10, 1);
  iovec part{bytes.data(), bytes.size()};
  std::size_t put = 0;
  ASSERT_EQ(ShmRing::Result::Done, ring.producer.Put(&part, 1, put));
  EXPECT_EQ(kRing, put) << "what fits goes, the rest is the caller's";
  EXPECT_EQ(ShmRing::Result::Full, ring.producer.Put(&part, 1, put));
  EXPECT_EQ(ShmRing::Result::Full, ring.producer.Space());
  unsigned char one[3];
  std::size_t taken = 0;
  ring.consumer.Take(one, sizeof one, taken);
  EXPECT_EQ(ShmRing::Result::Done, ring.producer.Space());
  ASSERT_EQ(ShmRing::Result::Done, ring.producer.Put(&part, 1, put));
  EXPECT_EQ(3u, put);
}

// A reader that decides from the first bytes how many it takes: a look copies without taking,
// and a take after it takes all it asks for, or nothing when fewer bytes wait.
TEST(ShmRing, ALookTakesNothingAndATakeAfterItTakesAllItAsksForOrNothing) {
  const struct {
    const char* name;
    std::size_t offset;  // the ring is first advanced by this many bytes
    std::size_t size;    // bytes put
    std::size_t skip;    // taken after the look, unseen
    std::size_t count;   // then copied and taken
    bool taken;
  } kCases[] = {
      {"all of it", 0, 20, 13, 7, true},
      {"the look and the take across the wrap", kRing - 5, 20, 13, 7, true},
      {"the take alone across the wrap", kRing - 16, 20, 13, 7, true},
      {"less than waits", 0, 20, 13, 3, true},
      {"nothing after the skip", 0, 13, 13, 0, true},
      {"one more than waits", 0, 20, 13, 8, false},
      {"a skip past what waits", 0, 10, 13, 0, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    LocalRing ring;
    std::vector<unsigned char> filler(c.offset, 0xee);
    std::size_t done = 0;
    iovec part{filler.data(), filler.size()};
    ASSERT_EQ(ShmRing::Result::Done, ring.producer.Put(&part, 1, done));
    std::vector<unsigned char> sink(kRing);
    ring.consumer.Take(sink.data(), sink.size(), done);
    std::vector<unsigned char> sent = Pattern(c.size, 5);
    part = {sent.data(), sent.size()};
    ASSERT_EQ(ShmRing::Result::Done, ring.producer.Put(&part, 1, done));

    unsigned char head[13] = {};
    std::size_t waiting = 0;
    for (int look = 0; look < 2; ++look) {
      ASSERT_EQ(ShmRing::Result::Done, ring.consumer.Look(head, sizeof head, waiting));
      EXPECT_EQ(c.size, waiting) << "the look takes nothing";
      const std::size_t seen = std::min(sizeof head, c.size);
      EXPECT_EQ(std::vector<unsigned char>(sent.begin(), sent.begin() + static_cast<std::ptrdiff_t>(seen)),
                std::vector<unsigned char>(head, head + seen));
    }
    std::vector<unsigned char> into(c.count + 1, 0);
    const std::uint64_t tail = ring.consumer.Tail();
    if (!c.taken) {
      EXPECT_EQ(ShmRing::Result::Empty, ring.consumer.TakeAfter(c.skip, into.data(), c.count));
      EXPECT_EQ(tail, ring.consumer.Tail()) << "nothing taken";
      ASSERT_EQ(ShmRing::Result::Done, ring.consumer.Look(head, sizeof head, waiting));
      EXPECT_EQ(c.size, waiting);
      continue;
    }
    ASSERT_EQ(ShmRing::Result::Done, ring.consumer.TakeAfter(c.skip, into.data(), c.count));
    EXPECT_EQ(tail + c.skip + c.count, ring.consumer.Tail());
    EXPECT_EQ(std::vector<unsigned char>(sent.begin() + static_cast<std::ptrdiff_t>(c.skip),
                                         sent.begin() + static_cast<std::ptrdiff_t>(c.skip + c.count)),
              std::vector<unsigned char>(into.begin(), into.begin() + static_cast<std::ptrdiff_t>(c.count)));
    EXPECT_EQ(0, into[c.count]) << "nothing copied past the count";
    const ShmRing::Result rest = ring.consumer.Look(head, sizeof head, waiting);
    EXPECT_EQ(c.size - c.skip - c.count, waiting);
    EXPECT_EQ(waiting == 0 ? ShmRing::Result::Empty : ShmRing::Result::Done, rest);
  }
}

// The peer owns the other side's index and may write anything there: an index that claims more
// than the ring holds, or one that went backwards, is refused before a byte is copied. The
// producer reads the tail when the room it last saw is too small: here, for more than a ring.
TEST(ShmRing, IndicesOutOfRangeAreCorruptBeforeAnythingIsCopied) {
  constexpr std::size_t kHead = 0;
  constexpr std::size_t kTail = 64;
  const struct {
    const char* name;
    std::size_t at;
    std::uint64_t value;
  } kCases[] = {
      {"a head one past the ring", kHead, kRing + 1},
      {"a head far out", kHead, UINT64_MAX / 2},
      {"a head behind the tail", kHead, UINT64_MAX},
      {"a tail ahead of the head", kTail, 1},
      {"a tail a ring and one behind", kTail, UINT64_MAX - kRing},
  };
  for (const auto& c : kCases) {
    LocalRing ring;
    ring.SetIndex(c.at, c.value);
    unsigned char into[16] = {};
    std::size_t done = 99;
    if (c.at == kHead) {
      EXPECT_EQ(ShmRing::Result::Corrupt, ring.consumer.Take(into, sizeof into, done)) << c.name;
      EXPECT_EQ(ShmRing::Result::Corrupt, ring.consumer.Peek()) << c.name;
      std::size_t waiting = 0;
      EXPECT_EQ(ShmRing::Result::Corrupt, ring.consumer.Look(into, sizeof into, waiting)) << c.name;
      EXPECT_EQ(ShmRing::Result::Corrupt, ring.consumer.TakeAfter(0, into, 1)) << c.name;
      EXPECT_EQ(0u, ring.consumer.Tail()) << c.name;
    } else {
      std::vector<unsigned char> whole(kRing + 1, 0x5a);
      iovec part{whole.data(), whole.size()};
      EXPECT_EQ(ShmRing::Result::Corrupt, ring.producer.Put(&part, 1, done)) << c.name;
      EXPECT_EQ(ShmRing::Result::Corrupt, ring.producer.Space()) << c.name;
    }
    EXPECT_EQ(0u, done) << c.name;
  }
  LocalRing exact;
  exact.SetIndex(kHead, kRing);
  unsigned char all[kRing];
  std::size_t taken = 0;
  EXPECT_EQ(ShmRing::Result::Done, exact.consumer.Take(all, sizeof all, taken)) << "a full ring is in range";
  EXPECT_EQ(kRing, taken);
}

// Two ends of one lane: a region, a socketpair beside it, a channel each.
class Lane : public ::testing::Test {
 protected:
  void SetUp() override { Open(20, ipc2::ShmFrameChannel::Options().sliceMs); }
  void Open(int spinUs, int sliceMs, int parkUs = ipc2::ShmLane::kParkUs) {
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets_));
    std::string problem;
    std::unique_ptr<ipc2::ShmRegion> mine = ipc2::ShmRegion::Create(kRingLog, problem);
    ASSERT_TRUE(mine) << problem;
    std::unique_ptr<ipc2::ShmRegion> theirs =
        ipc2::ShmRegion::Adopt(::fcntl(mine->Descriptor(), F_DUPFD_CLOEXEC, 0), kRingLog, problem);
    ASSERT_TRUE(theirs) << problem;
    shared_ = theirs.get();
    ipc2::ShmFrameChannel::Options options;
    options.socket.frameLimit = kFrameLimit;
    options.spinUs = spinUs;
    options.sliceMs = sliceMs;
    options.parkUs = parkUs;
    client = std::make_unique<ipc2::ShmFrameChannel>(sockets_[0], options);
    server = std::make_unique<ipc2::ShmFrameChannel>(sockets_[1], options);
    client->MoveTo(std::move(mine), false);
    server->MoveTo(std::move(theirs), true);
  }

  static bool Send(ipc2::FrameChannel& channel, std::uint32_t callId, const std::vector<unsigned char>& payload) {
    ipc2::FrameHeader header;
    header.kind = ipc2::FrameKind::Request;
    header.callId = callId;
    header.length = static_cast<std::uint32_t>(payload.size());
    return channel.Write(header, payload.data(), payload.size(), ipc2::FrameChannel::WriteMode::Wait) ==
           ipc2::FrameChannel::WriteResult::Written;
  }
  static ipc2::FrameChannel::ReadStatus Read(ipc2::FrameChannel& channel, ipc2::Frame& frame) {
    auto deadline = ipc2::FrameChannel::Clock::now() + 10s;
    return channel.Read(frame, ipc2::FrameChannel::ReadMode::Block, &deadline);
  }
  // Ring 0 (client to server) as the server reads it, written past the client's own index.
  void Scribble(std::size_t at, std::uint64_t value) {
    __atomic_store_n(reinterpret_cast<std::uint64_t*>(shared_->Control(0) + at), value, __ATOMIC_SEQ_CST);
    // The data signal (the reader's) and the watchers' signals.
    for (std::size_t word : {128, 148, 156}) ShmRing::Signal(reinterpret_cast<std::uint32_t*>(shared_->Control(0) + word));
  }

  // Bytes into ring 0 as a client that writes by hand would put them: part of a frame, say.
  void PutRaw(const std::vector<unsigned char>& bytes) {
    if (!raw_) raw_ = std::make_unique<ShmRing>(shared_->Control(0), shared_->Data(0), kRing, shared_->Sync(0));
    iovec part{const_cast<unsigned char*>(bytes.data()), bytes.size()};
    std::size_t put = 0;
    ASSERT_EQ(ShmRing::Result::Done, raw_->Put(&part, 1, put));
    ASSERT_EQ(bytes.size(), put);
  }

  int sockets_[2] = {-1, -1};
  ipc2::ShmRegion* shared_ = nullptr;  // the server's mapping, for scribbles
  std::unique_ptr<ShmRing> raw_;       // its ring 0's producer, for PutRaw (the client writes nothing then)
  std::unique_ptr<ipc2::ShmFrameChannel> client;
  std::unique_ptr<ipc2::ShmFrameChannel> server;
};

TEST_F(Lane, FramesLargerThanTheRingGoInPiecesAndKeepTheirOrder) {
  const std::vector<std::size_t> kSizes = {0, 1, kRing - ipc2::FrameHeader::kSize, kRing, 5 * kRing + 17, 64};
  std::thread writer([&] {
    for (std::size_t i = 0; i < kSizes.size(); ++i) {
      EXPECT_TRUE(Send(*client, static_cast<std::uint32_t>(i + 1), Pattern(kSizes[i], static_cast<unsigned char>(i))));
    }
  });
  for (std::size_t i = 0; i < kSizes.size(); ++i) {
    ipc2::Frame frame;
    ASSERT_EQ(ipc2::FrameChannel::ReadStatus::Frame, Read(*server, frame)) << server->ReadProblem();
    EXPECT_EQ(i + 1, frame.header.callId);
    std::vector<unsigned char> payload(frame.payload->Data(), frame.payload->Data() + frame.payload->Size());
    EXPECT_EQ(Pattern(kSizes[i], static_cast<unsigned char>(i)), payload) << "frame of " << kSizes[i] << " bytes";
  }
  writer.join();
  EXPECT_TRUE(server->Drained());
}

TEST_F(Lane, TheSocketsEndEndsABlockedReadAndLaterWrites) {
  ipc2::FrameChannel::ReadStatus status = ipc2::FrameChannel::ReadStatus::Frame;
  std::thread reader([&] {
    ipc2::Frame frame;
    status = server->Read(frame, ipc2::FrameChannel::ReadMode::Block, nullptr);
  });
  std::this_thread::sleep_for(50ms);  // past the spin: the reader sleeps on the futex
  // What the client wrote before it went is still read; then the stream ends.
  ASSERT_TRUE(Send(*client, 7, Pattern(3, 0)));
  reader.join();
  EXPECT_EQ(ipc2::FrameChannel::ReadStatus::Frame, status);
  ASSERT_TRUE(Send(*client, 8, Pattern(3, 0)));
  client->Shutdown();
  ipc2::Frame frame;
  EXPECT_EQ(ipc2::FrameChannel::ReadStatus::Frame, Read(*server, frame));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ipc2::FrameChannel::ReadStatus::Closed, server->Read(frame, ipc2::FrameChannel::ReadMode::Block, nullptr));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_FALSE(Send(*server, 9, Pattern(3, 0))) << "nobody reads the server's ring any more";
}

TEST_F(Lane, AnIndexOutOfRangeFailsTheReaderWithItsReason) {
  std::thread scribbler([&] {
    std::this_thread::sleep_for(30ms);
    Scribble(0, kRing + 1);
  });
  ipc2::Frame frame;
  EXPECT_EQ(ipc2::FrameChannel::ReadStatus::Failed, server->Read(frame, ipc2::FrameChannel::ReadMode::Block, nullptr));
  scribbler.join();
  EXPECT_EQ("the peer's index of a shared-memory ring is out of range", server->ReadProblem());
  EXPECT_EQ(ipc2::FrameChannel::ReadStatus::Failed, server->Read(frame, ipc2::FrameChannel::ReadMode::NoWait, nullptr))
      << "the lane stays failed";
}

TEST_F(Lane, BytesOnTheSocketBesideTheRingAreAFault) {
  ASSERT_EQ(1, ::write(sockets_[0], "x", 1));
  ipc2::Frame frame;
  EXPECT_EQ(ipc2::FrameChannel::ReadStatus::Failed, server->Read(frame, ipc2::FrameChannel::ReadMode::Block, nullptr));
  EXPECT_EQ("the peer wrote on the socket of a shared-memory lane", server->ReadProblem());
}

// The past fault: each spin for news of a lane spun its whole spin, and every arrival was a
// find, so a peer that put a byte on the ring just inside the spin kept a serving thread
// spinning. News that brought only part of a frame now counts as a spin that ran out: the next
// spin gives up at once. The spin outlasts the test, so that a spin that goes on never ends by
// itself.
TEST_F(Lane, ASpinForNewsGivesUpAtOnceAfterNewsOfPartOfAFrameAndSpinsAfterAWholeOne) {
  const std::vector<unsigned char> request = testing_support::RequestBytes(7, "xxx");
  const struct {
    const char* name;
    std::size_t bytes;  // of the request
  } kCases[] = {
      {"part of a frame", 1},
      {"a whole frame", request.size()},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    raw_.reset();
    Open(60'000'000, ipc2::ShmFrameChannel::Options().sliceMs);
    std::atomic<int> spins{0};
    std::atomic<bool> news[2] = {false, false};
    std::atomic<bool> read{false};
    std::thread spinner([&] {
      news[0] = server->SpinForNews();
      spins = 1;
      while (!read.load()) std::this_thread::sleep_for(1ms);
      news[1] = server->SpinForNews();
      spins = 2;
    });
    // Past its first look: what that look finds was no spin's news.
    ASSERT_TRUE(testing_support::NeverSeen([&] { return spins.load() != 0; }));
    PutRaw(std::vector<unsigned char>(request.begin(), request.begin() + static_cast<std::ptrdiff_t>(c.bytes)));
    ASSERT_TRUE(Eventually([&] { return spins.load() == 1; }));
    EXPECT_TRUE(news[0].load());
    ipc2::Frame frame;
    const bool whole = c.bytes == request.size();
    EXPECT_EQ(whole ? ipc2::FrameChannel::ReadStatus::Frame : ipc2::FrameChannel::ReadStatus::Again,
              server->Read(frame, ipc2::FrameChannel::ReadMode::NoWait, nullptr));
    read = true;
    if (whole) {
      EXPECT_TRUE(testing_support::NeverSeen([&] { return spins.load() == 2; })) << "a spin after a whole frame spins";
      PutRaw(request);
      ASSERT_TRUE(Eventually([&] { return spins.load() == 2; }));
      EXPECT_TRUE(news[1].load());
    } else {
      EXPECT_TRUE(Eventually([&] { return spins.load() == 2; })) << "a spin after part of a frame gives up at once";
      EXPECT_FALSE(news[1].load());
    }
    if (spins.load() != 2) server->Shutdown();
    spinner.join();
  }
}

// The lane given back to a reactor: the test watches the server's socket as the reactor would.
class ArmedLane : public Lane {
 protected:
  // The server's socket is readable within timeoutMs.
  bool Readable(int timeoutMs) {
    pollfd watched{sockets_[1], POLLIN, 0};
    return ::poll(&watched, 1, timeoutMs) == 1;
  }
  int Unread() {
    int bytes = -1;
    ::ioctl(sockets_[1], FIONREAD, &bytes);
    return bytes;
  }
};

TEST_F(ArmedLane, AFrameToAnArmedLaneWakesItThroughTheSocketAndOnlyThen) {
  ASSERT_FALSE(server->BeforeWatch()) << "nothing waits: armed";
  ASSERT_TRUE(Send(*client, 1, Pattern(5, 0)));
  ASSERT_TRUE(Readable(10000)) << "the wake byte";
  EXPECT_EQ(1, Unread());
  ipc2::Frame frame;
  EXPECT_EQ(ipc2::FrameChannel::ReadStatus::Frame, server->Read(frame, ipc2::FrameChannel::ReadMode::NoWait, nullptr));
  ASSERT_TRUE(Send(*client, 2, Pattern(5, 0)));
  EXPECT_EQ(1, Unread()) << "one wake per arming";
  // Armed again: the wake is drained, and what came meanwhile is news at once.
  EXPECT_TRUE(server->BeforeWatch());
  EXPECT_EQ(0, Unread());
  EXPECT_EQ(ipc2::FrameChannel::ReadStatus::Frame, server->Read(frame, ipc2::FrameChannel::ReadMode::NoWait, nullptr));
  // A thread that watches the ring takes the lane back: the peer then makes no system call.
  EXPECT_FALSE(server->SpinForNews());
  ASSERT_TRUE(Send(*client, 3, Pattern(5, 0)));
  EXPECT_FALSE(Readable(20)) << "no wake for a lane that is not armed";
  EXPECT_TRUE(server->SpinForNews());
  EXPECT_EQ(ipc2::FrameChannel::ReadStatus::Frame, server->Read(frame, ipc2::FrameChannel::ReadMode::NoWait, nullptr));
  EXPECT_EQ("", server->ReadProblem());
}

// The past fault: a reader that waits (a caller with the reader role) took the armed word back
// and armed it again after each read, so that the peer sent a wake for every frame it wrote
// between two reads, and a lane that no reactor drained filled its socket with them.
TEST_F(ArmedLane, AReaderThatWaitsLeavesAtMostOneWakeHoweverManyFramesCome) {
  ASSERT_FALSE(server->BeforeWatch());
  for (std::uint32_t i = 1; i <= 200; ++i) {
    ASSERT_TRUE(Send(*client, i, Pattern(4, 0)));
    ipc2::Frame frame;
    ASSERT_EQ(ipc2::FrameChannel::ReadStatus::Frame, Read(*server, frame));
    EXPECT_EQ(i, frame.header.callId);
  }
  EXPECT_LE(Unread(), 1);
  EXPECT_EQ("", server->ReadProblem());
}

// A caller that waits for its reply on a lane the reactor watches reads what comes itself: the
// peer sends no wake for it, so that such a call costs neither end a system call, and the arming
// stays untouched by the reader, so that a frame that finds no reader wakes the lane as before.
TEST_F(ArmedLane, AReaderThatWaitsOnAnArmedLaneIsSentNoWakeAndTheArmingStays) {
  ASSERT_FALSE(server->BeforeWatch());
  // Ring 0's words as the server's reader sets them.
  const ShmRing watched(shared_->Control(0), shared_->Data(0), kRing, shared_->Sync(0));
  for (std::uint32_t i = 1; i <= 5; ++i) {
    std::atomic<bool> read{false};
    ipc2::Frame frame;
    ipc2::FrameChannel::ReadStatus status = ipc2::FrameChannel::ReadStatus::Failed;
    std::thread reader([&] {
      status = Read(*server, frame);
      read = true;
    });
    // The reader waits on the ring (past its spin, asleep) before the frame comes.
    ASSERT_TRUE(Eventually([&] { return __atomic_load_n(watched.ReadersAsleep(), __ATOMIC_SEQ_CST) != 0; }));
    ASSERT_FALSE(read.load());
    ASSERT_TRUE(Send(*client, i, Pattern(4, 0)));
    reader.join();
    ASSERT_EQ(ipc2::FrameChannel::ReadStatus::Frame, status);
    EXPECT_EQ(i, frame.header.callId);
    EXPECT_EQ(0, Unread()) << "no wake for a frame its waiting reader reads, round " << i;
  }
  ASSERT_TRUE(Send(*client, 99, Pattern(4, 0)));
  EXPECT_TRUE(Readable(10000)) << "still armed: a frame that finds no reader wakes the lane";
  EXPECT_EQ(1, Unread());
  EXPECT_EQ("", server->ReadProblem());
}

// The producer publishes just as the consumer arms: either the arming sees the frame or the
// producer sees the arming and wakes it. Each round races the two.
TEST_F(ArmedLane, AFramePublishedAsTheLaneArmsIsNeverLost) {
  constexpr int kRounds = 3000;
  std::atomic<int> round{0};
  std::thread producer([&] {
    for (int i = 1; i <= kRounds; ++i) {
      while (round.load() < i) {
      }
      if (!Send(*client, static_cast<std::uint32_t>(i), Pattern(4, 0))) return;
    }
  });
  int lost = 0;
  for (int i = 1; i <= kRounds && lost == 0; ++i) {
    round.store(i);
    if (!server->BeforeWatch() && !Readable(10000)) ++lost;
    ipc2::Frame frame;
    if (Read(*server, frame) != ipc2::FrameChannel::ReadStatus::Frame || frame.header.callId != static_cast<std::uint32_t>(i)) {
      ++lost;
    }
  }
  EXPECT_EQ(0, lost) << "a frame came with no wake";
  if (lost != 0) client->Shutdown();
  producer.join();
  EXPECT_EQ("", server->ReadProblem());
  EXPECT_LE(Unread(), 1) << "wakes are drained as the lane arms";
}

// The peer owns the socket beside the lane: wakes are one byte per arming, anything else fails
// the lane at its next look, and a flood of wakes costs a look per kMostWakeBytes.
TEST_F(ArmedLane, BytesOnTheSocketOtherThanWakesFailTheLaneAndAFloodOfWakesCostsALookPerFew) {
  const std::string kWake(1, static_cast<char>(ipc2::ShmLane::kWakeByte));
  const struct {
    const char* name;
    std::string bytes;
    const char* problem;  // empty: the lane goes on
  } kCases[] = {
      {"a wake", kWake, ""},
      {"a few wakes", kWake + kWake + kWake, ""},
      {"another byte", "x", "the peer wrote on the socket of a shared-memory lane"},
      {"wakes and then another byte", kWake + kWake + "y", "the peer wrote on the socket of a shared-memory lane"},
      {"a flood of wakes", std::string(10000, kWake[0]), ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    raw_.reset();
    Open(20, ipc2::ShmFrameChannel::Options().sliceMs);
    ASSERT_FALSE(server->BeforeWatch());
    ASSERT_EQ(static_cast<ssize_t>(c.bytes.size()), ::write(sockets_[0], c.bytes.data(), c.bytes.size()));
    const bool fails = c.problem[0] != '\0';
    EXPECT_EQ(fails, server->BeforeWatch()) << "a lane that fails is news";
    ipc2::Frame frame;
    EXPECT_EQ(fails ? ipc2::FrameChannel::ReadStatus::Failed : ipc2::FrameChannel::ReadStatus::Again,
              server->Read(frame, ipc2::FrameChannel::ReadMode::NoWait, nullptr));
    EXPECT_EQ(c.problem, server->ReadProblem());
    const int drained = static_cast<int>(c.bytes.size()) - Unread();
    EXPECT_LE(drained, static_cast<int>(ipc2::ShmLane::kMostWakeBytes)) << "one look reads a bounded number";
    if (!fails) {
      EXPECT_EQ(std::max<int>(0, static_cast<int>(c.bytes.size() - ipc2::ShmLane::kMostWakeBytes)), Unread());
    }
  }
}

// A lane whose sleeps are long, so that only a wake can end one.
class LaneOfLongSlices : public Lane {
 protected:
  void SetUp() override { Open(10, 60000); }
};

// The past fault: a reader that slept while a spin for news of its end ran got no wake, since
// the writer counted on the spinner; the spinner left the frame to the reader, which held the
// reader role, and the reader slept on until its slice ended. The slices here are long, so
// that only a wake can end the read.
TEST_F(LaneOfLongSlices, AReaderAsleepBesideASpinForNewsIsWoken) {
  ipc2::ShmFrameChannel& writer = *client;
  ipc2::ShmFrameChannel& reader = *server;

  std::atomic<bool> read{false};
  std::thread caller([&] {
    ipc2::Frame frame;
    auto deadline = ipc2::FrameChannel::Clock::now() + 30s;
    read = reader.Read(frame, ipc2::FrameChannel::ReadMode::Block, &deadline) == ipc2::FrameChannel::ReadStatus::Frame;
  });
  // Each spin is brief and never sleeps: the spinner is nearly always spinning.
  std::atomic<bool> watching{true};
  std::thread watcher([&] {
    while (watching) reader.SpinForNews();
  });
  std::this_thread::sleep_for(50ms);  // the caller is past its spin, asleep
  ipc2::FrameHeader header;
  header.kind = ipc2::FrameKind::Request;
  ASSERT_EQ(ipc2::FrameChannel::WriteResult::Written,
            writer.Write(header, nullptr, 0, ipc2::FrameChannel::WriteMode::Wait));
  EXPECT_TRUE(Eventually([&] { return read.load(); })) << "the sleeping reader was not woken";
  watching = false;
  watcher.join();
  if (!read) writer.Shutdown();
  caller.join();
}

// The memory a peer hands over must be what was agreed: a descriptor per row.
TEST(ShmRegion, MemoryThatIsNotSealedOrSizedAsAgreedIsRefused) {
  auto memfd = [](std::size_t size, int seals) {
    int fd = ::memfd_create("test", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0) return -1;
    if (seals != 0 && ::fcntl(fd, F_ADD_SEALS, seals) != 0) return -1;
    return fd;
  };
  const std::size_t size = ipc2::ShmRegion::SizeOf(kRingLog);
  const int kSealed = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;
  int pipeFds[2];
  ASSERT_EQ(0, ::pipe2(pipeFds, O_CLOEXEC));
  ::close(pipeFds[1]);
  const struct {
    const char* name;
    int fd;
    const char* problem;
  } kCases[] = {
      {"no seals", memfd(size, 0),
       "the memory it passed for a shared-memory lane is not sealed against shrinking and growing"},
      {"free to shrink", memfd(size, F_SEAL_GROW | F_SEAL_SEAL),
       "the memory it passed for a shared-memory lane is not sealed against shrinking and growing"},
      {"one page short", memfd(size - 4096, kSealed),
       "the memory it passed for a shared-memory lane has 8192 bytes, not the 12288 agreed on"},
      {"a pipe", pipeFds[0], "the memory it passed for a shared-memory lane cannot be sealed (no memfd)"},
  };
  for (const auto& c : kCases) {
    ASSERT_GE(c.fd, 0) << c.name;
    std::string problem;
    EXPECT_EQ(nullptr, ipc2::ShmRegion::Adopt(c.fd, kRingLog, problem)) << c.name;
    EXPECT_EQ(c.problem, problem) << c.name;
    EXPECT_EQ(-1, ::fcntl(c.fd, F_GETFD)) << c.name << ": the descriptor is closed in any case";
  }
  std::string problem;
  EXPECT_NE(nullptr, ipc2::ShmRegion::Adopt(memfd(size, kSealed), kRingLog, problem)) << problem;
}

// A lane at rest gives its pages back and keeps what they held: frames whole in the ring, and
// a frame that the reader has only begun, whose rest comes after.
TEST_F(Lane, RestKeepsTheFramesInTheRingAndTheOneBegun) {
  const std::vector<unsigned char> request = testing_support::RequestBytes(9, "rrrrr");
  const struct {
    const char* name;
    std::size_t readFirst;  // bytes the server reads before the rest; 0: none
  } kCases[] = {
      {"whole in the ring", 0},
      {"part of its header read", 5},
      {"its header read", ipc2::FrameHeader::kSize},
      {"part of its payload read", ipc2::FrameHeader::kSize + 2},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    raw_.reset();
    Open(0, ipc2::ShmFrameChannel::Options().sliceMs);
    const std::size_t first = c.readFirst == 0 ? request.size() : c.readFirst;
    PutRaw(std::vector<unsigned char>(request.begin(), request.begin() + static_cast<std::ptrdiff_t>(first)));
    ipc2::Frame frame;
    if (c.readFirst != 0) {
      ASSERT_EQ(ipc2::FrameChannel::ReadStatus::Again, server->Read(frame, ipc2::FrameChannel::ReadMode::NoWait, nullptr));
    }
    server->Rest();
    client->Rest();
    if (c.readFirst != 0) {
      PutRaw(std::vector<unsigned char>(request.begin() + static_cast<std::ptrdiff_t>(first), request.end()));
    }
    ASSERT_EQ(ipc2::FrameChannel::ReadStatus::Frame, Read(*server, frame));
    EXPECT_EQ(9u, frame.header.callId);
    EXPECT_EQ("rrrrr", std::string(reinterpret_cast<const char*>(frame.payload->Data()), frame.payload->Size()));
    // And the lane goes on both ways.
    ASSERT_TRUE(Send(*server, 10, {1, 2}));
    ASSERT_EQ(ipc2::FrameChannel::ReadStatus::Frame, Read(*client, frame));
    EXPECT_EQ(10u, frame.header.callId);
  }
}

// What the ring holds when a read begins: a frame whole there is taken where it lies, and
// anything else as the staged read takes it, with the same results and the same reasons.
TEST_F(Lane, FramesWholeInTheRingAndAnythingElseReadAlike) {
  const std::vector<unsigned char> first = testing_support::RequestBytes(5, "first");
  const std::vector<unsigned char> second = testing_support::RequestBytes(6, "");
  std::vector<unsigned char> both = first;
  both.insert(both.end(), second.begin(), second.end());
  std::vector<unsigned char> unknownKind = first;
  unknownKind[4] = 0x7f;
  std::vector<unsigned char> tooLong = first;
  const std::uint32_t beyond = kFrameLimit + 1;
  std::memcpy(tooLong.data(), &beyond, sizeof beyond);
  const struct {
    const char* name;
    std::vector<unsigned char> bytes;
    std::size_t split;  // put in two parts, the second after the first read; 0: at once
    std::vector<std::uint32_t> ids;  // frames read, in order
    const char* problem;  // then this failure; null: none
  } kCases[] = {
      {"one whole frame", first, 0, {5}, nullptr},
      {"two frames, the second without a payload", both, 0, {5, 6}, nullptr},
      {"part of a header first", first, 4, {5}, nullptr},
      {"the header first", first, ipc2::FrameHeader::kSize, {5}, nullptr},
      {"part of the payload first", first, ipc2::FrameHeader::kSize + 2, {5}, nullptr},
      {"a frame and part of the next", both, first.size() + 3, {5, 6}, nullptr},
      {"an unknown kind", unknownKind, 0, {}, "a frame of the unknown kind 127 arrived"},
      {"a length past the limit", tooLong, 0, {},
       "a frame of 1048577 bytes exceeds the limit of 1048576 bytes"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    raw_.reset();
    Open(0, ipc2::ShmFrameChannel::Options().sliceMs);
    const std::size_t split = c.split == 0 ? c.bytes.size() : c.split;
    PutRaw(std::vector<unsigned char>(c.bytes.begin(), c.bytes.begin() + static_cast<std::ptrdiff_t>(split)));
    ipc2::Frame frame;
    if (split < c.bytes.size()) {
      std::thread rest([&] {
        std::this_thread::sleep_for(20ms);
        PutRaw(std::vector<unsigned char>(c.bytes.begin() + static_cast<std::ptrdiff_t>(split), c.bytes.end()));
      });
      ASSERT_EQ(ipc2::FrameChannel::ReadStatus::Frame, server->Read(frame, ipc2::FrameChannel::ReadMode::Block, nullptr))
          << server->ReadProblem();
      rest.join();
      EXPECT_EQ(c.ids.front(), frame.header.callId);
    }
    for (std::size_t i = split < c.bytes.size() ? 1 : 0; i < c.ids.size(); ++i) {
      ASSERT_EQ(ipc2::FrameChannel::ReadStatus::Frame, Read(*server, frame)) << server->ReadProblem();
      EXPECT_EQ(c.ids[i], frame.header.callId);
      // Bytes still in the ring are never left unseen by a reader that stops here.
      if (i + 1 < c.ids.size()) {
        EXPECT_TRUE(!server->Drained() || server->MayHaveBuffered()) << "frame " << i;
      }
    }
    if (!c.ids.empty() && c.ids.front() == 5 && frame.header.callId == 5) {
      EXPECT_EQ("first", std::string(reinterpret_cast<const char*>(frame.payload->Data()), frame.payload->Size()));
    }
    if (c.problem != nullptr) {
      EXPECT_EQ(ipc2::FrameChannel::ReadStatus::Failed, Read(*server, frame));
      EXPECT_EQ(c.problem, server->ReadProblem());
    } else {
      EXPECT_EQ(ipc2::FrameChannel::ReadStatus::Again, server->Read(frame, ipc2::FrameChannel::ReadMode::NoWait, nullptr));
    }
  }
}

// A serving thread's park on the lane, the test playing the serving thread and the peer.
class ParkedLane : public Lane {
 protected:
  // The server's watcher sleeps on ring 0.
  bool WatcherAsleep() const {
    return __atomic_load_n(reinterpret_cast<const std::uint32_t*>(shared_->Control(0) + 136), __ATOMIC_SEQ_CST) != 0;
  }
  // What WillPark says for each of the next waits, as 1 (parks) and 0 (does not).
  std::string Parks(int waits) {
    std::string parks;
    for (int i = 0; i < waits; ++i) parks += server->WillPark() ? '1' : '0';
    return parks;
  }
  std::atomic<bool> cut{false};
};

// A park is a sleep on the ring, which the runtime's producer ends with one futex wake; so do
// the serving pool (the cut, then Wake), the peer's going and this end's shutdown. The parks
// here outlast the test, so that a park that nothing ends never ends by itself.
TEST_F(ParkedLane, AParkEndsAtThePeersNextFrameTheCutOrTheLanesEnd) {
  enum class End { PeersFrame, Cut, PeerGone, Shutdown };
  const struct {
    const char* name;
    End end;
    bool news;
  } kCases[] = {
      {"the peer's next frame", End::PeersFrame, true},
      {"the cut", End::Cut, false},
      {"the peer's going", End::PeerGone, true},
      {"this end's shutdown", End::Shutdown, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    raw_.reset();
    Open(20, 60000, 60'000'000);
    cut = false;
    ASSERT_TRUE(server->WillPark());
    std::atomic<int> news{-1};
    std::thread parker([&] { news = server->ParkForNews(cut) ? 1 : 0; });
    ASSERT_TRUE(Eventually([&] { return WatcherAsleep(); }));
    switch (c.end) {
      case End::PeersFrame:
        ASSERT_TRUE(Send(*client, 1, Pattern(3, 0)));
        break;
      case End::Cut:
        cut = true;
        server->Wake();
        break;
      case End::PeerGone:
        client->Shutdown();
        break;
      case End::Shutdown:
        server->Shutdown();
        break;
    }
    EXPECT_TRUE(Eventually([&] { return news.load() != -1; }));
    EXPECT_EQ(c.news ? 1 : 0, news.load());
    if (news.load() == -1) {
      cut = true;
      server->Wake();
    }
    parker.join();
  }
}

// Parks that run out back off as spins do (the next one, then three, ...); a park that ended
// with a whole frame starts the backoff over, and one that the pool cut counts for nothing.
TEST_F(ParkedLane, ParksThatRunOutBackOffUntilOneEndsWithAWholeFrame) {
  const std::vector<unsigned char> request = testing_support::RequestBytes(7, "xxx");
  raw_.reset();
  Open(20, ipc2::ShmFrameChannel::Options().sliceMs, 2000);
  ASSERT_EQ("1", Parks(1));
  EXPECT_FALSE(server->ParkForNews(cut)) << "nothing came";
  EXPECT_EQ("01", Parks(2));
  EXPECT_FALSE(server->ParkForNews(cut));
  EXPECT_EQ("0001", Parks(4)) << "two ran out in a row";
  cut = true;
  EXPECT_FALSE(server->ParkForNews(cut)) << "cut at once";
  cut = false;
  EXPECT_EQ("1", Parks(1)) << "a park cut is no park that ran out";
  PutRaw(request);
  EXPECT_TRUE(server->ParkForNews(cut));
  ipc2::Frame frame;
  ASSERT_EQ(ipc2::FrameChannel::ReadStatus::Frame, server->Read(frame, ipc2::FrameChannel::ReadMode::NoWait, nullptr));
  ASSERT_EQ("1", Parks(1));
  EXPECT_FALSE(server->ParkForNews(cut));
  EXPECT_EQ("01", Parks(2)) << "the backoff starts over after a whole frame";
}

// The spin's backoff skips spins after some ran out; a park in place of one whose whole frame
// came within a spin's length shows that the peer answers quickly again, and the next wait spins.
// One whose frame came later leaves the backoff as it was.
TEST_F(ParkedLane, AParkWhoseFrameCameWithinASpinsLengthLetsTheNextWaitSpin) {
  constexpr int kSpinUs = 50'000;
  const std::vector<unsigned char> request = testing_support::RequestBytes(7, "xxx");
  const struct {
    const char* name;
    std::chrono::milliseconds delay;  // from the park's sleep to the frame
    bool spins;
  } kCases[] = {
      {"within a spin's length", 0ms, true},
      {"after a spin's length", 3 * std::chrono::milliseconds(kSpinUs / 1000), false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    raw_.reset();
    Open(kSpinUs, ipc2::ShmFrameChannel::Options().sliceMs, 60'000'000);
    // Two spins run out: the next three waits skip theirs.
    ASSERT_TRUE(server->WillSpin());
    ASSERT_FALSE(server->SpinForNews());
    ASSERT_FALSE(server->WillSpin());
    ASSERT_TRUE(server->WillSpin());
    ASSERT_FALSE(server->SpinForNews());
    ASSERT_FALSE(server->WillSpin());
    ASSERT_TRUE(server->WillPark());
    std::atomic<int> news{-1};
    std::thread parker([&] { news = server->ParkForNews(cut) ? 1 : 0; });
    ASSERT_TRUE(Eventually([&] { return WatcherAsleep(); }));
    std::this_thread::sleep_for(c.delay);
    PutRaw(request);
    EXPECT_TRUE(Eventually([&] { return news.load() != -1; }));
    if (news.load() == -1) {
      cut = true;
      server->Wake();
    }
    parker.join();
    EXPECT_EQ(1, news.load());
    ipc2::Frame frame;
    ASSERT_EQ(ipc2::FrameChannel::ReadStatus::Frame, server->Read(frame, ipc2::FrameChannel::ReadMode::NoWait, nullptr));
    EXPECT_EQ(c.spins, server->WillSpin());
  }
}

}  // namespace
