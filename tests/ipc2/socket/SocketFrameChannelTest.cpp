// The socket channel's waits on their own: how a read that waits spins before it sleeps, over a
// socketpair whose other end the test writes by hand.
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Descriptors.h"
#include "Eventually.h"
#include "SocketFrameChannel.h"
#include "SpinBudget.h"
#include "ThreadWaits.h"

namespace ipc2 = zam::proglibs::ipc2;
using namespace std::chrono_literals;
using examples_testing::Eventually;
using ReadStatus = ipc2::FrameChannel::ReadStatus;
using testing_support::Descriptors;
using testing_support::SoftDescriptorLimit;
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

// Each whole frame pays a tenth of a spin, up to four spins saved; a watcher's wait spins only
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

bool WaitsInEpoll(pid_t tid) { return InSystemCall(tid, {SYS_epoll_wait, SYS_epoll_pwait}); }
bool WaitsInPoll(pid_t tid) { return InSystemCall(tid, {SYS_poll, SYS_ppoll}); }

// Whether thread tid sleeps in epoll now: a wait with a timeout, not a look (timeout 0).
bool SleepsInEpoll(pid_t tid) {
  std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  std::string descriptor, events, room, timeout;
  file >> number >> descriptor >> events >> room >> timeout;
  return (number == SYS_epoll_wait || number == SYS_epoll_pwait) && timeout != "0x0";
}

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
    std::vector<unsigned char> bytes(ipc2::FrameHeader::kSize + 3, 'x');
    ipc2::FrameHeader header;
    header.kind = ipc2::FrameKind::Request;
    header.callId = 7;
    header.length = 3;
    header.Store(bytes.data());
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

TEST_F(SpinningRead, AReadBesideASleepingWatcherSleepsAsWell) {
  // The kernel wakes whoever sleeps on the socket when bytes come: a spin beside a watcher
  // would cost that wake for nothing. The spin outlasts the peer's look for the reader in poll,
  // so that a reader that spins is never seen there.
  Open(60'000'000);
  ASSERT_EQ("", channel->WatchProblem());
  std::atomic<pid_t> watcherTid{0};
  std::atomic<bool> reading{true};
  std::thread watcher([&] {
    watcherTid = ThisThread();
    // Woken by the frame, which the reader may have taken by then, or by the wake below. The
    // second place, which sleeps at once (the first spins for news).
    while (reading.load()) channel->WaitForNews(1, 10'000);
  });
  ASSERT_TRUE(Eventually([&] { return watcherTid.load() != 0 && WaitsInEpoll(watcherTid.load()); }));
  const pid_t reader = ThisThread();
  bool sawItSleep = false;
  peer = std::thread([this, reader, &sawItSleep] {
    sawItSleep = Eventually([reader] { return WaitsInPoll(reader); });
    SendRequest();
  });
  const auto deadline = ipc2::FrameChannel::Clock::now() + 90s;
  ipc2::Frame frame;
  EXPECT_EQ(ReadStatus::Frame, channel->Read(frame, ipc2::FrameChannel::ReadMode::Block, &deadline));
  peer.join();
  EXPECT_TRUE(sawItSleep);
  reading = false;
  channel->Wake();
  watcher.join();
}

// A watcher in place 0 or 1, on a thread of its own: what it found, once it is back.
class Watcher {
 public:
  Watcher(ipc2::SocketFrameChannel& channel, unsigned int place, int timeoutMs)
      : thread_([this, &channel, place, timeoutMs] {
          tid_ = ThisThread();
          news_ = channel.WaitForNews(place, timeoutMs);
          back_ = true;
        }) {}
  ~Watcher() { thread_.join(); }
  pid_t Tid() const { return tid_.load(); }
  bool Back() const { return back_.load(); }
  bool News() const { return news_.load(); }

 private:
  std::atomic<pid_t> tid_{0};
  std::atomic<bool> news_{false};
  std::atomic<bool> back_{false};
  std::thread thread_;
};

// A channel that the process's reactor watches never waits in WaitForNews: it must cost the
// socket alone. Each watching place's set, and the eventfd, are made at the first wait that
// needs them.
TEST_F(SpinningRead, SetsAndTheEventfdAreMadeOnlyForTheWaitsThatNeedThem) {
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
    EXPECT_EQ("", channel->WatchProblem());
    EXPECT_GE(channel->WatchDescriptor(), 0);
    // The reactor's path: news at the socket itself, and the pool's interruption of a wait.
    EXPECT_FALSE(channel->SpinForNews());
    SendRequest();
    EXPECT_TRUE(Eventually([&] { return channel->SpinForNews(); }));
    ipc2::Frame frame;
    EXPECT_EQ(ReadStatus::Frame, channel->Read(frame, ipc2::FrameChannel::ReadMode::NoWait, nullptr));
    EXPECT_EQ(ReadStatus::Again, channel->Read(frame, ipc2::FrameChannel::ReadMode::NoWait, nullptr));
    EXPECT_FALSE(channel->SpinForNews()) << "read empty, the socket has no news";
    channel->Wake();
    Descriptors now = Descriptors::Now();
    EXPECT_EQ(0, now.epollSets - before.epollSets);
    EXPECT_EQ(0, now.eventFds - before.eventFds);
    EXPECT_EQ(2, now.total - before.total) << "the socket pair alone";
    // The wake came before any wait: the first wait, which makes the first place's set and the
    // eventfd, returns at once all the same, without news.
    {
      Watcher first(*channel, 0, 60'000);
      ASSERT_TRUE(Eventually([&] { return first.Back(); })) << "the wake was lost";
      EXPECT_FALSE(first.News());
    }
    now = Descriptors::Now();
    EXPECT_EQ(1, now.epollSets - before.epollSets);
    EXPECT_EQ(1, now.eventFds - before.eventFds);
    SendRequest();
    EXPECT_TRUE(channel->WaitForNews(0, 60'000));
    EXPECT_EQ(ReadStatus::Frame, channel->Read(frame, ipc2::FrameChannel::ReadMode::NoWait, nullptr));
    // The second place's set comes with its first wait.
    EXPECT_FALSE(channel->WaitForNews(1, 0));
    now = Descriptors::Now();
    EXPECT_EQ(2, now.epollSets - before.epollSets);
    EXPECT_EQ(1, now.eventFds - before.eventFds);
    Close();
    EXPECT_EQ(before.total, Descriptors::Now().total) << "all go with the channel";
  }
}

// The pool's interruption of a turn's first wait (Wake on any thread) may come while that wait
// makes the eventfd: one of the two must write it, or the wait sleeps its whole timeout.
TEST_F(SpinningRead, AWakeBesideTheFirstWaitIsNeverLost) {
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    Open(0);
    {
      Watcher first(*channel, 0, 60'000);
      channel->Wake();
      ASSERT_TRUE(Eventually([&] { return first.Back(); }));
      EXPECT_FALSE(first.News());
    }
    Close();
  }
}

// Out of descriptors, a set cannot be made at the wait that needs it: the channel says so, and
// the wait returns at once for a read that fails with the reason, so that the engine closes
// the connection with a report instead of waiting for news nothing can bring.
TEST_F(SpinningRead, ASetThatCannotBeMadeEndsTheWaitAndFailsTheNextRead) {
  const struct {
    const char* name;
    unsigned int place;
    bool firstMadeBefore;
  } kCases[] = {
      {"the first place's set and the eventfd", 0, false},
      {"the second place's set", 1, false},
      {"the second place's set, the first's made before", 1, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Open(0);
    if (c.firstMadeBefore) {
      EXPECT_FALSE(channel->WaitForNews(0, 0));
    }
    SendRequest();
    bool news = false;
    {
      SoftDescriptorLimit spent(SoftDescriptorLimit::LowestFree());
      news = channel->WaitForNews(c.place, 60'000);
    }
    EXPECT_TRUE(news);
    EXPECT_EQ("it cannot be watched: Too many open files", channel->WatchProblem());
    ipc2::Frame frame;
    EXPECT_EQ(ReadStatus::Failed, channel->Read(frame, ipc2::FrameChannel::ReadMode::NoWait, nullptr))
        << "not the frame that waits";
    EXPECT_EQ("it cannot be watched: Too many open files", channel->ReadProblem());
    EXPECT_TRUE(channel->WaitForNews(0, 60'000)) << "never made again";
    Close();
  }
}

TEST_F(SpinningRead, TheFirstPlaceSpinsAloneForNewsAndTheSecondTakesWhatComesOnceTheFirstIsEmpty) {
  // Both watchers of a lane sleep on its socket; the kernel would wake the second for every
  // arrival while the first spins, were the socket not taken out of the second's set meanwhile.
  struct Case {
    const char* name;
    int firstTimeoutMs;  // the first place's wait; it leaves with news, or when it runs out
    bool firstGetsNews;
  };
  const Case kCases[] = {
      {"the first place leaves with news: the socket is the second's again after the read that empties it",
       30'000, true},
      {"the first place leaves without news: the socket is the second's again at once", 50, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Open(60'000'000);
    {
      // A thread that spins shows no system call it waits in: only that it runs.
      auto first = std::make_unique<Watcher>(*channel, 0, c.firstTimeoutMs);
      ASSERT_TRUE(Eventually([&] { return first->Tid() != 0; }));
      Watcher second(*channel, 1, 30'000);
      ASSERT_TRUE(Eventually([&] { return second.Tid() != 0 && SleepsInEpoll(second.Tid()); }));
      if (c.firstGetsNews) {
        bool firstSlept = false;
        for (int look = 0; look < 20; ++look) {
          firstSlept = firstSlept || SleepsInEpoll(first->Tid());
          std::this_thread::sleep_for(1ms);
        }
        EXPECT_FALSE(firstSlept) << "the first place spins";
        SendRequest();
      }
      ASSERT_TRUE(Eventually([&] { return first->Back(); }));
      EXPECT_EQ(c.firstGetsNews, first->News());
      first.reset();
      if (c.firstGetsNews) {
        // The first place's arrival was not the second's news: it sleeps on.
        std::this_thread::sleep_for(50ms);
        EXPECT_FALSE(second.Back());
        ipc2::Frame frame;
        EXPECT_EQ(ReadStatus::Frame, channel->Read(frame, ipc2::FrameChannel::ReadMode::NoWait, nullptr));
        EXPECT_EQ(ReadStatus::Again, channel->Read(frame, ipc2::FrameChannel::ReadMode::NoWait, nullptr));
      }
      EXPECT_FALSE(second.Back());
      // The first place is empty: what comes now is the second's.
      SendRequest();
      ASSERT_TRUE(Eventually([&] { return second.Back(); }));
      EXPECT_TRUE(second.News());
    }
    Close();
  }
}

// The past fault: each arrival was a find for the first place, so a peer that sent a byte just
// inside the spin kept a serving thread spinning for good. News that brought only part of a
// frame now counts as a spin that ran out: the next wait sleeps at once. The spin outlasts the
// test, so that a watcher that spins is never seen asleep.
TEST_F(SpinningRead, TheFirstPlaceSleepsAtOnceAfterNewsOfPartOfAFrameAndSpinsAfterAWholeOne) {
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
      auto first = std::make_unique<Watcher>(*channel, 0, 30'000);
      ASSERT_TRUE(Eventually([&] { return first->Tid() != 0; }));
      // Past its first look: what that look finds was no spin's news.
      ASSERT_TRUE(testing_support::NeverSeen([&] { return SleepsInEpoll(first->Tid()); }));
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
      Watcher next(*channel, 0, 30'000);
      ASSERT_TRUE(Eventually([&] { return next.Tid() != 0; }));
      if (c.whole) {
        EXPECT_TRUE(testing_support::NeverSeen([&] { return SleepsInEpoll(next.Tid()); }))
            << "a wait after a whole frame spins";
      } else {
        EXPECT_TRUE(Eventually([&] { return SleepsInEpoll(next.Tid()); })) << "a wait after part of a frame sleeps";
      }
      channel->Wake();
      ASSERT_TRUE(Eventually([&] { return next.Back(); }));
    }
    Close();
  }
}

}  // namespace
