// The reactor with pipes for descriptors: one event per arm, removal against a running callback
// (the owner's lifetime contract), and timers.
#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Eventually.h"
#include "Reactor.h"
#include "TempDirectory.h"

namespace ipc2 = zam::proglibs::ipc2;
using namespace std::chrono_literals;
using examples_testing::Eventually;
using Clock = ipc2::Reactor::Clock;

namespace {

struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int ends[2];
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
    read = ends[0];
    write = ends[1];
  }
  ~Pipe() {
    CloseWrite();
    if (read >= 0) ::close(read);
  }
  void Put() { EXPECT_EQ(::write(write, "x", 1), 1); }
  void Take() {
    char byte;
    (void)!::read(read, &byte, 1);
  }
  void CloseWrite() {
    if (write >= 0) ::close(write);
    write = -1;
  }
};

// One thread polls the reactor, as the serving pool's idle threads do.
class ReactorTest : public testing::Test {
 protected:
  ReactorTest()
      : poller_([this] {
          while (!stop_.load()) reactor_.Poll(-1);
        }) {}
  ~ReactorTest() override {
    stop_.store(true);
    reactor_.Poke();
    poller_.join();
  }

  // Returns once the polling thread has gone through a wait begun after everything done
  // before: events that were due by then have had their callbacks.
  void Settle() {
    std::promise<void> ran;
    reactor_.At(Clock::now(), [&ran] { ran.set_value(); });
    ASSERT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
  }

  ipc2::Reactor reactor_;
  std::atomic<bool> stop_{false};
  std::thread poller_;  // last: polls once the reactor is there
};

TEST_F(ReactorTest, OneEventWakesOneCallbackUntilRearmed) {
  Pipe pipe;
  std::atomic<int> calls{0};
  std::string problem;
  auto watch = reactor_.Add(pipe.read, EPOLLIN, [&calls](std::uint32_t) { ++calls; }, &problem);
  ASSERT_NE(watch, nullptr) << problem;
  pipe.Put();
  ASSERT_TRUE(Eventually([&] { return calls.load() == 1; }));
  // Still readable, and quiet until armed again.
  pipe.Put();
  Settle();
  EXPECT_EQ(calls.load(), 1);
  reactor_.Arm(*watch);
  EXPECT_TRUE(Eventually([&] { return calls.load() == 2; }));
  // An arm taken back before the event: quiet until the next one.
  pipe.Take();
  pipe.Take();
  reactor_.Arm(*watch);
  reactor_.Disarm(*watch);
  pipe.Put();
  Settle();
  EXPECT_EQ(calls.load(), 2);
  reactor_.Arm(*watch);
  EXPECT_TRUE(Eventually([&] { return calls.load() == 3; }));
  reactor_.Remove(*watch);
  // Armed after its removal: nothing, and no error.
  reactor_.Arm(*watch);
  Settle();
  EXPECT_EQ(calls.load(), 3);
}

TEST_F(ReactorTest, TheWritersHangupReachesTheWatcher) {
  Pipe pipe;
  std::promise<std::uint32_t> seen;
  auto watch = reactor_.Add(pipe.read, EPOLLIN, [&seen](std::uint32_t events) { seen.set_value(events); }, nullptr);
  ASSERT_NE(watch, nullptr);
  pipe.CloseWrite();
  auto events = seen.get_future();
  ASSERT_EQ(events.wait_for(10s), std::future_status::ready);
  EXPECT_NE(events.get() & EPOLLHUP, 0u);
  reactor_.Remove(*watch);
}

TEST_F(ReactorTest, DescriptorsEpollRefusesAreSaidSo) {
  examples_testing::TempDirectory dir;
  std::string file = dir.Path() + "/plain";
  int plain = ::open(file.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  ASSERT_GE(plain, 0);
  struct Case {
    const char* what;
    int fd;
  } cases[] = {{"a regular file", plain}, {"no descriptor", -1}};
  for (const Case& c : cases) {
    std::string problem;
    EXPECT_EQ(reactor_.Add(c.fd, EPOLLIN, [](std::uint32_t) {}, &problem), nullptr) << c.what;
    EXPECT_NE(problem.find("the reactor cannot watch it: "), std::string::npos) << c.what << ": " << problem;
  }
  ::close(plain);
}

// Remove and Cancel from another thread while the callback runs: they return only once it has,
// so that the owner may then free what it touches.
TEST_F(ReactorTest, RemovalWaitsForTheCallbackUnderWay) {
  struct Case {
    const char* what;
    // Starts a callback that runs body, and returns what takes it back.
    std::function<std::function<void()>(Pipe&, std::function<void()>)> start;
  };
  std::shared_ptr<ipc2::Reactor::Watch> watch;
  const Case cases[] = {
      {"a watch",
       [&](Pipe& pipe, std::function<void()> body) -> std::function<void()> {
         watch = reactor_.Add(pipe.read, EPOLLIN, [body](std::uint32_t) { body(); }, nullptr);
         pipe.Put();
         return [&] { reactor_.Remove(*watch); };
       }},
      {"a timer",
       [&](Pipe&, std::function<void()> body) -> std::function<void()> {
         ipc2::Reactor::TimerId timer = reactor_.At(Clock::now(), body);
         return [this, timer] { reactor_.Cancel(timer); };
       }},
  };
  for (const Case& c : cases) {
    Pipe pipe;
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> finished{false};
    std::function<void()> takeBack = c.start(pipe, [&] {
      entered.set_value();
      released.wait();
      finished = true;
    });
    ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready) << c.what;
    std::atomic<bool> returned{false};
    bool finishedFirst = false;
    std::thread remover([&] {
      takeBack();
      finishedFirst = finished.load();
      returned = true;
    });
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(returned.load()) << c.what;
    release.set_value();
    remover.join();
    EXPECT_TRUE(finishedFirst) << c.what;
  }
}

TEST_F(ReactorTest, ACallbackMayTakeItselfBack) {
  Pipe pipe;
  std::atomic<int> calls{0};
  std::shared_ptr<ipc2::Reactor::Watch> watch;
  std::mutex watchLock;  // the callback may run before Add returns
  std::promise<void> removed;
  {
    std::lock_guard<std::mutex> guard(watchLock);
    watch = reactor_.Add(
        pipe.read, EPOLLIN,
        [&](std::uint32_t) {
          std::lock_guard<std::mutex> own(watchLock);
          ++calls;
          reactor_.Remove(*watch);
          reactor_.Arm(*watch);
          removed.set_value();
        },
        nullptr);
  }
  pipe.Put();
  ASSERT_EQ(removed.get_future().wait_for(10s), std::future_status::ready);
  pipe.Put();
  Settle();
  EXPECT_EQ(calls.load(), 1);

  std::promise<void> cancelled;
  ipc2::Reactor::TimerId timer = 0;
  std::mutex timerLock;
  {
    // The callback looks at timer only once it is set.
    std::lock_guard<std::mutex> guard(timerLock);
    timer = reactor_.At(Clock::now(), [&] {
      std::lock_guard<std::mutex> own(timerLock);
      reactor_.Cancel(timer);
      cancelled.set_value();
    });
  }
  EXPECT_EQ(cancelled.get_future().wait_for(10s), std::future_status::ready);
}

// Owners that come and go while their descriptors fire and re-arm from the callback and from
// other threads: no callback after Remove returned, and nothing touched after it was freed
// (the sanitizers see it).
TEST_F(ReactorTest, OwnersRemovedWhileTheirEventsFire) {
  struct Owner {
    Pipe pipe;
    int hits = 0;  // the callback's alone until Remove returns
    std::atomic<bool> gone{false};
    std::mutex lock;  // the callback may run before Add returns
    std::shared_ptr<ipc2::Reactor::Watch> watch;
    ipc2::Reactor::Watch& Watched() {
      std::lock_guard<std::mutex> guard(lock);
      return *watch;
    }
  };
  std::atomic<int> late{0};
  std::atomic<int> hits{0};
  constexpr int kRounds = 150;
  auto run = [&](unsigned int seed) {
    for (int round = 0; round < kRounds; ++round) {
      auto owner = std::make_unique<Owner>();
      Owner* raw = owner.get();
      {
        std::lock_guard<std::mutex> guard(raw->lock);
        raw->watch = reactor_.Add(
            raw->pipe.read, EPOLLIN,
            [this, raw, &late](std::uint32_t) {
              if (raw->gone.load()) ++late;
              raw->pipe.Take();
              ++raw->hits;
              reactor_.Arm(raw->Watched());
            },
            nullptr);
        ASSERT_NE(raw->watch, nullptr);
      }
      std::thread writer([raw] {
        for (int i = 0; i < 20; ++i) raw->pipe.Put();
      });
      unsigned int puts = (seed + static_cast<unsigned int>(round)) % 7;
      for (unsigned int i = 0; i < puts; ++i) {
        raw->pipe.Put();
        reactor_.Arm(raw->Watched());
      }
      if (round % 3 == 0) std::this_thread::yield();
      reactor_.Remove(raw->Watched());
      raw->gone = true;
      hits += raw->hits;
      writer.join();
      raw->watch.reset();
      owner.reset();
    }
  };
  std::vector<std::thread> threads;
  for (unsigned int t = 0; t < 4; ++t) threads.emplace_back(run, t);
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(late.load(), 0);
  // The rounds did fire, or the test proves nothing.
  EXPECT_GT(hits.load(), 0);
}

TEST_F(ReactorTest, TimersRunInTheOrderOfTheirDuesAndCancelledOnesNot) {
  std::mutex lock;
  std::vector<int> ran;
  const auto now = Clock::now();
  struct Case {
    int name;
    std::chrono::milliseconds due;
    bool cancel;
  } cases[] = {{3, 300ms, false}, {1, 100ms, false}, {4, 150ms, true}, {2, 200ms, false}, {5, 250ms, true}};
  for (const Case& c : cases) {
    ipc2::Reactor::TimerId id = reactor_.At(now + c.due, [&lock, &ran, name = c.name] {
      std::lock_guard<std::mutex> guard(lock);
      ran.push_back(name);
    });
    EXPECT_NE(id, 0u);
    if (c.cancel) reactor_.Cancel(id);
  }
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> guard(lock);
    return ran.size() >= 3;
  }));
  std::this_thread::sleep_for(5ms);
  Settle();
  std::lock_guard<std::mutex> guard(lock);
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
}

TEST_F(ReactorTest, AnEarlierTimerWakesTheSleepingThread) {
  ipc2::Reactor::TimerId late = reactor_.At(Clock::now() + 1h, [] {});
  Settle();  // asleep now until the late one is due
  std::promise<void> ran;
  reactor_.At(Clock::now() + 1ms, [&ran] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
  reactor_.Cancel(late);
}

TEST_F(ReactorTest, TimersMovedOftenKeepTheLastOne) {
  // A channel moves its due on every frame: a Cancel before each At. The cancelled ones are
  // dropped as they pile up, and the one left still runs.
  std::atomic<int> ran{0};
  ipc2::Reactor::TimerId timer = 0;
  for (int i = 0; i < 10000; ++i) {
    if (timer != 0) reactor_.Cancel(timer);
    timer = reactor_.At(Clock::now() + (i == 9999 ? 1ms : 1h), [&ran] { ++ran; });
  }
  EXPECT_TRUE(Eventually([&] { return ran.load() == 1; }));
}

// Several threads poll at once: each event wakes one of them, so that the callbacks of two
// watches run at once, and each poke returns one poll.
TEST(ReactorPollersTest, EventsAndPokesGoToOnePollEach) {
  ipc2::Reactor reactor;
  std::promise<void> bothIn;
  std::atomic<int> in{0};
  auto meet = [&] {
    if (++in == 2) bothIn.set_value();
    // The first waits for the second: one thread could not run both.
    EXPECT_TRUE(Eventually([&] { return in.load() == 2; }));
  };
  Pipe first, second;
  auto a = reactor.Add(first.read, EPOLLIN, [&](std::uint32_t) { meet(); }, nullptr);
  auto b = reactor.Add(second.read, EPOLLIN, [&](std::uint32_t) { meet(); }, nullptr);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  std::atomic<int> poked{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> pollers;
  for (int i = 0; i < 3; ++i) {
    pollers.emplace_back([&] {
      while (!stop.load()) {
        if (reactor.Poll(-1) == ipc2::Reactor::Polled::Poked) ++poked;
      }
    });
  }
  first.Put();
  second.Put();
  EXPECT_EQ(bothIn.get_future().wait_for(10s), std::future_status::ready);
  reactor.Poke();
  reactor.Poke();
  EXPECT_TRUE(Eventually([&] { return poked.load() == 2; }));
  // Each poke returned one poll, and no more.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(poked.load(), 2);
  stop.store(true);
  // A poke for each poller: each ends at its next return.
  for (int i = 0; i < 3; ++i) reactor.Poke();
  for (std::thread& poller : pollers) poller.join();
  reactor.Remove(*a);
  reactor.Remove(*b);
}

}  // namespace
