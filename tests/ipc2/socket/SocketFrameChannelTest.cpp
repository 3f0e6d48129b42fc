// The socket channel's waits on their own: how a read that waits spins before it sleeps, over a
// socketpair whose other end the test writes by hand.
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Descriptors.h"
#include "Eventually.h"
#include "FrameBytes.h"
#include "SocketFrameChannel.h"
#include "SpinBudget.h"
#include "ThreadWaits.h"

namespace ipc2 = zam::proglibs::ipc2;
using namespace std::chrono_literals;
using examples_testing::Eventually;
using ReadStatus = ipc2::FrameChannel::ReadStatus;
using testing_support::Descriptors;
using testing_support::InSystemCall;
using testing_support::ThisThread;

namespace {

TEST(SpinBudget, EachSpinThatRunsOutSkipsMoreWaitsUpToTheBoundAndAFindStartsOver) {
  ipc2::SpinBudget budget(50);
  // The waits that sleep at once after each of a run of spins that ran out.
  const unsigned int kSkippedAfter[] = {1, 3, 7, 15, 31, 63, 127, 255, 255, 255};
  for (unsigned int skipped : kSkippedAfter) {
    ASSERT_EQ(50us, budget.Next());
    budget.RanOut();
    for (unsigned int i = 0; i < skipped; ++i) ASSERT_EQ(0us, budget.Next()) << "after " << skipped;
  }
  ASSERT_EQ(50us, budget.Next());
  budget.Found();
  ASSERT_EQ(50us, budget.Next());
  budget.RanOut();
  EXPECT_EQ(0us, budget.Next());
  EXPECT_EQ(50us, budget.Next());

  ipc2::SpinBudget none(0);
  EXPECT_EQ(0us, none.Next());
}

// A spin that ends with news is settled at the next wait by the whole frames taken since: part
// of a frame (a peer that paces its bytes inside the spin) is a spin that ran out.
TEST(SpinBudget, NewsThatBroughtNoWholeFrameIsASpinThatRanOut) {
  const struct {
    const char* name;
    unsigned int framesAfterNews;
    std::chrono::microseconds nextSpin;
  } kCases[] = {
      {"part of a frame: the next wait sleeps at once", 0, 0us},
      {"a whole frame: the next wait spins", 1, 50us},
      {"several frames", 3, 50us},
  };
  for (const auto& c : kCases) {
    std::atomic<std::uint64_t> frames{0};
    ipc2::SpinBudget budget(50, &frames);
    ASSERT_EQ(50us, budget.Next()) << c.name;
    budget.Spent(10us);
    budget.Heard();
    frames += c.framesAfterNews;
    EXPECT_EQ(c.nextSpin, budget.Next()) << c.name;
    EXPECT_EQ(50us, budget.Next()) << c.name;
  }
  // Without frames to settle by (a writer waiting for room), news is a find at once.
  ipc2::SpinBudget writer(50);
  ASSERT_EQ(50us, writer.Next());
  writer.RanOut();
  EXPECT_EQ(0us, writer.Next());
  ASSERT_EQ(50us, writer.Next());
  writer.Spent(10s);
  writer.Heard();
  EXPECT_EQ(50us, writer.Next()) << "a find starts over, and no share limits a writer";
}

// Each whole frame pays a tenth of a spin, up to four spins saved; a spin for news spins only
// while a whole spin is saved, and the first one it cannot pay for is the cut back, told once.
TEST(SpinBudget, FramesPayForTheSpinningAndTheFirstWaitTheyCannotPayForIsTheCutBack) {
  const struct {
    const char* name;
    std::chrono::microseconds spentPerFrame;  // each spin finds one whole frame after this
    int spinsBeforeCutBack;                   // -1: none within the waits tried
  } kCases[] = {
      {"frames within a tenth of the spin keep the share full", 5us, -1},
      {"frames 30 us apart: seven spins", 30us, 7},
      {"frames 45 us apart: four spins", 45us, 4},
      {"a spin put aside by the system for 10 ms costs its length only: four spins", 10'000us, 4},
  };
  for (const auto& c : kCases) {
    std::atomic<std::uint64_t> frames{0};
    ipc2::SpinBudget budget(50, &frames, true);
    int spins = 0;
    for (; spins < 1000 && budget.Next() == 50us; ++spins) {
      budget.Spent(c.spentPerFrame);
      budget.Heard();
      ++frames;
    }
    EXPECT_EQ(c.spinsBeforeCutBack, spins == 1000 ? -1 : spins) << c.name;
    EXPECT_EQ(c.spinsBeforeCutBack >= 0, budget.TakeCutBack()) << c.name;
    EXPECT_FALSE(budget.TakeCutBack()) << c.name << ": told once";
  }
  // Frames taken while the waits sleep pay again: 45 us spins leave 40 us saved, after a cut
  // back; one more frame is 45, two are a whole spin.
  std::atomic<std::uint64_t> frames{0};
  ipc2::SpinBudget budget(50, &frames, true);
  for (int spin = 0; spin < 4; ++spin) {
    ASSERT_EQ(50us, budget.Next());
    budget.Spent(45us);
    budget.Heard();
    ++frames;
  }
  EXPECT_EQ(0us, budget.Next());
  ++frames;
  EXPECT_EQ(0us, budget.Next());
  ++frames;
  EXPECT_EQ(50us, budget.Next());

  // A call waiting for its own reply is not paid for by frames: it spins once per call it made.
  std::atomic<std::uint64_t> replies{0};
  ipc2::SpinBudget caller(50, &replies);
  for (int call = 0; call < 100; ++call) {
    ASSERT_EQ(50us, caller.Next()) << "call " << call;
    caller.Spent(45us);
    caller.Heard();
    ++replies;
  }
  EXPECT_FALSE(caller.TakeCutBack());
}

bool WaitsInPoll(pid_t tid) { return InSystemCall(tid, {SYS_poll, SYS_ppoll}); }

class SpinningRead : public ::testing::Test {
 protected:
  void Open(int spinUs) {
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets_));
    ipc2::SocketFrameChannel::Options options;
    options.frameLimit = 1 << 20;
    options.spinUs = spinUs;
    channel = std::make_unique<ipc2::SocketFrameChannel>(sockets_[0], options);
  }
  ~SpinningRead() override { Close(); }
  void Close() {
    if (peer.joinable()) peer.join();
    channel.reset();  // closes the first socket
    if (sockets_[1] >= 0) ::close(sockets_[1]);
    sockets_[1] = -1;
  }

  // The peer's bytes of one request with a payload of three bytes.
  void SendRequest() {
    const std::vector<unsigned char> bytes = testing_support::RequestBytes(7, "xxx");
    ASSERT_EQ(static_cast<ssize_t>(bytes.size()), ::send(sockets_[1], bytes.data(), bytes.size(), MSG_NOSIGNAL));
  }
  // The first byte of a request's header, as from a peer that paces its bytes.
  void SendFirstByte() {
    const unsigned char first = 3;
    ASSERT_EQ(1, ::send(sockets_[1], &first, 1, MSG_NOSIGNAL));
  }
  void CloseThePeer() {
    ::close(sockets_[1]);
    sockets_[1] = -1;
  }

  std::unique_ptr<ipc2::SocketFrameChannel> channel;
  std::thread peer;

 private:
  int sockets_[2] = {-1, -1};  // the first is the channel's
};

TEST_F(SpinningRead, AReadThatWaitsTakesWhatComesWithinItsSpinAndGoesOnWaitingPastIt) {
  enum class Peer { Sends, Closes, Silent };
  struct Case {
    const char* name;
    int spinUs;
    Peer peer;
    std::chrono::milliseconds deadline;
    ReadStatus expected;
    // Whether the read sleeps in poll. The peer acts once it has seen the reader there, or, for
    // a read that spins, after watching it for a while and not seeing it there.
    bool sleeps;
  };
  const Case kCases[] = {
      {"a frame within the spin is taken without a sleep", 5'000'000, Peer::Sends, 10'000ms, ReadStatus::Frame,
       false},
      {"the peer's end within the spin ends the read", 5'000'000, Peer::Closes, 10'000ms, ReadStatus::Closed, false},
      {"a frame after the spin is still taken", 1'000, Peer::Sends, 10'000ms, ReadStatus::Frame, true},
      {"no spin at all: the read sleeps at once", 0, Peer::Sends, 10'000ms, ReadStatus::Frame, true},
      {"a deadline before the spin's end ends the read in time", 5'000'000, Peer::Silent, 100ms,
       ReadStatus::TimedOut, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Open(c.spinUs);
    const pid_t reader = ThisThread();
    bool sawItSleep = false;
    peer = std::thread([this, &c, reader, &sawItSleep] {
      if (c.sleeps) {
        sawItSleep = Eventually([reader] { return WaitsInPoll(reader); });
      } else {
        for (int look = 0; look < 20; ++look) {
          sawItSleep = sawItSleep || WaitsInPoll(reader);
          std::this_thread::sleep_for(1ms);
        }
      }
      if (c.peer == Peer::Sends) SendRequest();
      if (c.peer == Peer::Closes) CloseThePeer();
    });
    const auto started = ipc2::FrameChannel::Clock::now();
    const auto deadline = started + c.deadline;
    ipc2::Frame frame;
    ReadStatus status = channel->Read(frame, ipc2::FrameChannel::ReadMode::Block, &deadline);
    EXPECT_EQ(c.expected, status);
    if (status == ReadStatus::Frame) {
      EXPECT_EQ(7u, frame.header.callId);
      EXPECT_EQ(3u, frame.payload->Size());
    }
    // Never as long as the spin that it was allowed: what came, or the deadline, ended it.
    EXPECT_LT(ipc2::FrameChannel::Clock::now() - started, 4s);
    Close();
    EXPECT_EQ(c.sleeps, sawItSleep);
  }
}

// The process's reactor watches the socket itself: a channel costs the socket alone, and its
// spin for news (a serving thread's, for the next request) looks at the socket.
TEST_F(SpinningRead, AChannelCostsItsSocketAloneAndSpinsForNewsAtIt) {
  const struct {
    const char* name;
    int spinUs;  // 0: SpinForNews looks once
  } kCases[] = {
      {"a spin that looks once", 0},
      {"a spin that looks for a while", 1'000},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const Descriptors before = Descriptors::Now();
    Open(c.spinUs);
    EXPECT_EQ(channel->Descriptor(), channel->WatchDescriptor());
    EXPECT_FALSE(channel->SpinForNews());
    SendRequest();
    EXPECT_TRUE(Eventually([&] { return channel->SpinForNews(); }));
    ipc2::Frame frame;
    EXPECT_EQ(ReadStatus::Frame, channel->Read(frame, ipc2::FrameChannel::ReadMode::NoWait, nullptr));
    EXPECT_EQ(ReadStatus::Again, channel->Read(frame, ipc2::FrameChannel::ReadMode::NoWait, nullptr));
    EXPECT_FALSE(channel->SpinForNews()) << "read empty, the socket has no news";
    const Descriptors now = Descriptors::Now();
    EXPECT_EQ(0, now.epollSets - before.epollSets);
    EXPECT_EQ(0, now.eventFds - before.eventFds);
    EXPECT_EQ(2, now.total - before.total) << "the socket pair alone";
    Close();
    EXPECT_EQ(before.total, Descriptors::Now().total) << "all go with the channel";
  }
}

// A spin for news on a thread of its own: what it found, once it is back.
class NewsSpinner {
 public:
  explicit NewsSpinner(ipc2::SocketFrameChannel& channel)
      : thread_([this, &channel] {
          news_ = channel.SpinForNews();
          back_ = true;
        }) {}
  ~NewsSpinner() { thread_.join(); }
  bool Back() const { return back_.load(); }
  bool News() const { return news_.load(); }

 private:
  std::atomic<bool> news_{false};
  std::atomic<bool> back_{false};
  std::thread thread_;
};

// The past fault: each arrival was a find for the spin for news, so a peer that sent a byte just
// inside the spin kept a serving thread spinning for good. News that brought only part of a
// frame now counts as a spin that ran out: the next spin gives up at once. The spin outlasts
// the test, so that a spin that goes on never ends by itself.
TEST_F(SpinningRead, ASpinForNewsGivesUpAtOnceAfterNewsOfPartOfAFrameAndSpinsAfterAWholeOne) {
  const struct {
    const char* name;
    bool whole;
  } kCases[] = {
      {"part of a frame", false},
      {"a whole frame", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Open(60'000'000);
    {
      auto first = std::make_unique<NewsSpinner>(*channel);
      // Past its first look: what that look finds was no spin's news.
      ASSERT_TRUE(testing_support::NeverSeen([&] { return first->Back(); }));
      if (c.whole) {
        SendRequest();
      } else {
        SendFirstByte();
      }
      ASSERT_TRUE(Eventually([&] { return first->Back(); }));
      ASSERT_TRUE(first->News());
      first.reset();
      ipc2::Frame frame;
      EXPECT_EQ(c.whole ? ReadStatus::Frame : ReadStatus::Again,
                channel->Read(frame, ipc2::FrameChannel::ReadMode::NoWait, nullptr));
      NewsSpinner next(*channel);
      if (c.whole) {
        EXPECT_TRUE(testing_support::NeverSeen([&] { return next.Back(); })) << "a spin after a whole frame spins";
        SendRequest();
        ASSERT_TRUE(Eventually([&] { return next.Back(); }));
        EXPECT_TRUE(next.News());
      } else {
        ASSERT_TRUE(Eventually([&] { return next.Back(); })) << "a spin after part of a frame gives up at once";
        EXPECT_FALSE(next.News());
      }
    }
    Close();
  }
}

}  // namespace
