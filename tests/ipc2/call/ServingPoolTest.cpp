// The process's serving pool, one made for each test with bounds of its own: threads on demand
// and their end, the seats of one member, the round between members, and turns that block.
#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Eventually.h"
#include "ManualClock.h"
#include "Reactor.h"
#include "ServingPool.h"

namespace ipc2 = zam::proglibs::ipc2;
using namespace std::chrono_literals;
using examples_testing::Eventually;

namespace {

// Holds turns until the test lets them go, one by one or all; a forgotten one lets go by
// itself after a long while rather than hang the suite.
class Turnstile {
 public:
  void Pass() {
    std::unique_lock<std::mutex> lock(lock_);
    changed_.wait_for(lock, 30s, [this] { return passes_ > 0; });
    if (passes_ > 0) --passes_;
  }
  void Let(int count) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      passes_ += count;
    }
    changed_.notify_all();
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  int passes_ = 0;
};

class Member : public ipc2::ServingPool::Member {
 public:
  Member(unsigned int most, std::function<void()> turn) : ipc2::ServingPool::Member(most), turn_(std::move(turn)) {}
  void Turn() override {
    int now = ++running_;
    int most = most_.load();
    while (now > most && !most_.compare_exchange_weak(most, now)) {
    }
    turn_();
    --running_;
    ++turns_;
  }
  void Lasting() override { ++lasted_; }
  int Running() const { return running_.load(); }
  int MostAtOnce() const { return most_.load(); }
  int Turns() const { return turns_.load(); }
  int Lasted() const { return lasted_.load(); }

 private:
  std::function<void()> turn_;
  std::atomic<int> running_{0};
  std::atomic<int> most_{0};
  std::atomic<int> turns_{0};
  std::atomic<int> lasted_{0};
};

ipc2::ServingPool::Settings Bounds(unsigned int threads, unsigned int hardCap, std::chrono::milliseconds idle) {
  ipc2::ServingPool::Settings settings;
  settings.threads = threads;
  settings.hardCap = hardCap;
  settings.idleTime = idle;
  return settings;
}

TEST(ServingPoolTest, ThreadsStartAsTurnsWaitUpToTheBoundAndEndOnceIdle) {
  ipc2::Reactor reactor;
  ipc2::ServingPool pool(Bounds(3, 3, 50ms), reactor);
  // One polls the reactor from the start.
  EXPECT_EQ(pool.Threads(), 1u);
  Turnstile gate;
  auto member = std::make_shared<Member>(10, [&gate] { gate.Pass(); });
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(pool.Want(member));
  ASSERT_TRUE(Eventually([&] { return member->Running() == 3; }));
  EXPECT_EQ(pool.Threads(), 3u);
  gate.Let(6);
  ASSERT_TRUE(Eventually([&] { return member->Turns() == 6; }));
  EXPECT_EQ(member->MostAtOnce(), 3);
  EXPECT_TRUE(Eventually([&] { return pool.Threads() == 1; }));
}

// A turn now and then, fewer than one thread serves: the threads it does not need still end, as
// the turns go to the thread idle last (the reactor wakes the thread that waited last).
TEST(ServingPoolTest, ThreadsATrickleOfTurnsDoesNotNeedEnd) {
  ipc2::Reactor reactor;
  ipc2::ServingPool pool(Bounds(4, 4, 100ms), reactor);
  Turnstile gate;
  auto member = std::make_shared<Member>(4, [&gate] { gate.Pass(); });
  for (int i = 0; i < 4; ++i) pool.Want(member);
  ASSERT_TRUE(Eventually([&] { return member->Running() == 4; }));
  gate.Let(4);
  auto trickle = std::make_shared<Member>(1, [] {});
  bool fewer = false;
  for (int i = 0; i < 300 && !fewer; ++i) {
    pool.Want(trickle);
    std::this_thread::sleep_for(5ms);
    fewer = pool.Threads() <= 1;
  }
  EXPECT_TRUE(fewer) << pool.Threads() << " threads for a turn every 5 ms";
}

// The tick is on the pool's clock: a member hears that its turn lasts once the clock has passed
// two ticks under it (the first sees it begun), never after one, however long it runs.
TEST(ServingPoolTest, ATurnLastsOnceThePoolsClockHasPassedTwoTicksUnderIt) {
  ipc2::Reactor reactor;
  auto clock = std::make_shared<ipc2_testing::ManualClock>(reactor);
  ipc2::ServingPool::Settings settings = Bounds(2, 2, 1h);
  settings.clock = clock;
  ipc2::ServingPool pool(settings, reactor);
  Turnstile gate;
  auto member = std::make_shared<Member>(1, [&gate] { gate.Pass(); });
  pool.Want(member);
  ASSERT_TRUE(Eventually([&] { return member->Running() == 1; }));
  EXPECT_EQ(1u, clock->Timers()) << "the tick is set as the turn begins";
  clock->Advance(ipc2::ServingPool::kLasting);
  // It has run, and is set again as the turn runs on.
  ASSERT_TRUE(Eventually([&] { return clock->TimersRun() == 1 && clock->Timers() == 1; }));
  EXPECT_EQ(0, member->Lasted());
  clock->Advance(ipc2::ServingPool::kLasting);
  EXPECT_TRUE(Eventually([&] { return member->Lasted() == 1; }));
  gate.Let(1);
  ASSERT_TRUE(Eventually([&] { return member->Turns() == 1; }));
}

TEST(ServingPoolTest, AMemberTakesNoMoreThanItsSeats) {
  ipc2::Reactor reactor;
  ipc2::ServingPool pool(Bounds(4, 4, 1h), reactor);
  Turnstile gate;
  auto greedy = std::make_shared<Member>(2, [&gate] { gate.Pass(); });
  for (int i = 0; i < 5; ++i) pool.Want(greedy);
  ASSERT_TRUE(Eventually([&] { return greedy->Running() == 2; }));
  // The other member is served while the first one's turns wait for their seats.
  auto other = std::make_shared<Member>(1, [] {});
  pool.Want(other);
  EXPECT_TRUE(Eventually([&] { return other->Turns() == 1; }));
  gate.Let(5);
  ASSERT_TRUE(Eventually([&] { return greedy->Turns() == 5; }));
  EXPECT_EQ(greedy->MostAtOnce(), 2);
}

// One thread, a member that floods and one that asks once while a flood turn is under way: the
// quiet one waits for that turn and, when the flood may run more at once, for one more.
TEST(ServingPoolTest, AFloodDelaysAnotherMemberByOneTurn) {
  struct Case {
    unsigned int floodSeats;
    std::size_t quietAt;  // the place of the quiet member's turn among the turns run
  } cases[] = {{1, 1}, {4, 2}};
  for (const Case& c : cases) {
    ipc2::Reactor reactor;
    ipc2::ServingPool pool(Bounds(1, 1, 1h), reactor);
    std::mutex lock;
    std::vector<char> order;
    auto record = [&lock, &order](char who) {
      std::lock_guard<std::mutex> guard(lock);
      order.push_back(who);
    };
    Turnstile first;
    std::atomic<bool> entered{false};
    auto flood = std::make_shared<Member>(c.floodSeats, [&] {
      if (!entered.exchange(true)) first.Pass();
      record('F');
    });
    auto quiet = std::make_shared<Member>(1, [&] { record('Q'); });
    for (int i = 0; i < 50; ++i) pool.Want(flood);
    ASSERT_TRUE(Eventually([&] { return entered.load(); }));
    pool.Want(quiet);
    first.Let(1);
    ASSERT_TRUE(Eventually([&] { return flood->Turns() == 50 && quiet->Turns() == 1; }));
    std::lock_guard<std::mutex> guard(lock);
    auto at = static_cast<std::size_t>(std::find(order.begin(), order.end(), 'Q') - order.begin());
    EXPECT_EQ(at, c.quietAt) << "seats " << c.floodSeats << ": " << std::string(order.begin(), order.end());
  }
}

// Turns that block in a call to a peer leave the bound: more threads start for the turns that
// wait, up to the hard cap; past it a turn waits for a blocked one to return, and the threads
// beyond the bound end once they find nothing to do.
TEST(ServingPoolTest, BlockedTurnsLeaveTheBoundUpToTheHardCap) {
  ipc2::Reactor reactor;
  ipc2::ServingPool pool(Bounds(2, 4, 1h), reactor);
  Turnstile answers;
  auto calling = std::make_shared<Member>(8, [&answers] {
    ipc2::ServingPool::Blocking blocking;
    answers.Pass();
  });
  for (int i = 0; i < 4; ++i) pool.Want(calling);
  ASSERT_TRUE(Eventually([&] { return calling->Running() == 4; }));
  EXPECT_EQ(pool.Threads(), 4u);
  auto other = std::make_shared<Member>(1, [] {});
  pool.Want(other);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(other->Turns(), 0);
  answers.Let(1);
  EXPECT_TRUE(Eventually([&] { return other->Turns() == 1; }));
  EXPECT_EQ(calling->Running(), 3);
  answers.Let(3);
  ASSERT_TRUE(Eventually([&] { return calling->Turns() == 4; }));
  EXPECT_TRUE(Eventually([&] { return pool.Threads() == 2; }));
}

// A turn that left the bound (a greeting waiting for its peer) and came back into it: the
// thread started meanwhile is beyond the bound, and takes no turn while the bound serves.
TEST(ServingPoolTest, AThreadBeyondTheBoundOnceABlockedTurnReturnsServesNothing) {
  ipc2::Reactor reactor;
  ipc2::ServingPool pool(Bounds(1, 4, 1h), reactor);
  Turnstile blockedPart;
  Turnstile heldPart;
  auto greeting = std::make_shared<Member>(1, [&] {
    {
      ipc2::ServingPool::Blocking blocking;
      blockedPart.Pass();
    }
    heldPart.Pass();  // as an implementation that sleeps: within the bound
  });
  pool.Want(greeting);
  ASSERT_TRUE(Eventually([&] { return greeting->Running() == 1 && pool.Threads() == 2; }));
  blockedPart.Let(1);
  std::this_thread::sleep_for(20ms);
  auto other = std::make_shared<Member>(1, [] {});
  pool.Want(other);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(other->Turns(), 0) << "the bound's one thread is held";
  heldPart.Let(1);
  EXPECT_TRUE(Eventually([&] { return other->Turns() == 1; }));
  EXPECT_TRUE(Eventually([&] { return pool.Threads() == 1; }));
}

TEST(ServingPoolTest, ATurnMayAskForTheNext) {
  ipc2::Reactor reactor;
  ipc2::ServingPool pool(Bounds(2, 2, 1h), reactor);
  std::shared_ptr<Member> chain;
  std::atomic<int> left{100};
  chain = std::make_shared<Member>(1, [&] {
    if (--left > 0) pool.Want(chain);
  });
  pool.Want(chain);
  EXPECT_TRUE(Eventually([&] { return chain->Turns() == 100; }));
}

// News that the reactor finds while a turn runs: a thread polls beside the turns as long as the
// bound leaves one, and past the bound the news wait for a turn to end.
TEST(ServingPoolTest, TheReactorsNewsReachATurnWhileOthersServe) {
  struct Case {
    unsigned int threads;
    bool servedMeanwhile;
  } cases[] = {{2, true}, {1, false}};
  for (const Case& c : cases) {
    ipc2::Reactor reactor;
    ipc2::ServingPool pool(Bounds(c.threads, c.threads, 1h), reactor);
    Turnstile gate;
    auto busy = std::make_shared<Member>(1, [&gate] { gate.Pass(); });
    auto woken = std::make_shared<Member>(1, [] {});
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
    auto watch = reactor.Add(ends[0], EPOLLIN, [&pool, woken](std::uint32_t) { pool.Want(woken); }, nullptr);
    ASSERT_NE(watch, nullptr);
    pool.Want(busy);
    ASSERT_TRUE(Eventually([&] { return busy->Running() == 1; }));
    ASSERT_EQ(::write(ends[1], "x", 1), 1);
    if (c.servedMeanwhile) {
      EXPECT_TRUE(Eventually([&] { return woken->Turns() == 1; })) << c.threads << " threads";
    } else {
      std::this_thread::sleep_for(20ms);
      EXPECT_EQ(woken->Turns(), 0) << c.threads << " threads";
    }
    gate.Let(1);
    EXPECT_TRUE(Eventually([&] { return woken->Turns() == 1; })) << c.threads << " threads";
    reactor.Remove(*watch);
    ::close(ends[0]);
    ::close(ends[1]);
  }
}

TEST(ServingPoolTest, APoolDestroyedWaitsForItsTurnsAndDropsTheQueued) {
  Turnstile gate;
  auto running = std::make_shared<Member>(1, [&gate] { gate.Pass(); });
  auto queued = std::make_shared<Member>(1, [] {});
  std::weak_ptr<Member> queuedLeft = queued;
  ipc2::Reactor reactor;
  auto pool = std::make_unique<ipc2::ServingPool>(Bounds(1, 1, 1h), reactor);
  pool->Want(running);
  ASSERT_TRUE(Eventually([&] { return running->Running() == 1; }));
  pool->Want(queued);
  queued.reset();
  std::thread destroyer([&pool] { pool.reset(); });
  std::this_thread::sleep_for(20ms);
  gate.Let(1);
  destroyer.join();
  EXPECT_EQ(running->Turns(), 1);
  EXPECT_TRUE(queuedLeft.expired());
}

}  // namespace

// A member whose turn parks (as a turn on a shared-memory lane sleeps for its next request):
// its first turn parks rounds times, as a turn parks for each request of a lane; each park but
// the last ends when the test brings news (Next), the last when the pool interrupts it, or a long
// while rather than hang the suite.
class Parking : public ipc2::ServingPool::Member {
 public:
  explicit Parking(ipc2::ServingPool& pool, int rounds = 1)
      : ipc2::ServingPool::Member(4), pool_(pool), rounds_(rounds) {}
  void Turn() override {
    if (turns_.fetch_add(1) > 0) return;  // the turns after the first do not park
    for (int round = 1; round <= rounds_; ++round) {
      // A park is refused while no other thread is seen to poll, as for a moment after a poke
      // that another thread was left with: a few tries, a while apart.
      bool parks = false;
      for (int i = 0; i < 50 && !parks; ++i) {
        parks = pool_.Park(*this);
        if (!parks) std::this_thread::sleep_for(2ms);
      }
      if (!parks) {
        refused_ = true;
        return;
      }
      {
        std::unique_lock<std::mutex> lock(lock_);
        parked_ = round;
        woken_.wait_for(lock, 30s, [this, round] { return interrupted_ || (round < rounds_ && news_ >= round); });
        parked_ = 0;
      }
      pool_.Unpark(*this);
    }
  }
  // News for the park under way, which is not the last.
  void Next() {
    std::lock_guard<std::mutex> guard(lock_);
    ++news_;
    woken_.notify_all();
  }
  void Interrupt() override {
    std::lock_guard<std::mutex> guard(lock_);
    interrupted_ = true;
    woken_.notify_all();
  }
  bool Parked() {
    std::lock_guard<std::mutex> guard(lock_);
    return parked_ != 0;
  }
  // The park under way: its round, 0 for none.
  int ParkedIn() {
    std::lock_guard<std::mutex> guard(lock_);
    return parked_;
  }
  bool Interrupted() {
    std::lock_guard<std::mutex> guard(lock_);
    return interrupted_;
  }
  bool Refused() const { return refused_.load(); }
  int Turns() const { return turns_.load(); }

 private:
  ipc2::ServingPool& pool_;
  const int rounds_;
  std::mutex lock_;
  std::condition_variable woken_;
  int parked_ = 0;
  int news_ = 0;
  bool interrupted_ = false;
  std::atomic<bool> refused_{false};
  std::atomic<int> turns_{0};
};

// A parked turn keeps its thread within the bound, and gives it up as soon as anything else
// needs it: another member's turn with no thread free, a thread to poll the reactor, or its own
// member's next turn; with nothing else wanted it sleeps on. One thread for the pool: the park
// is refused, since no thread would poll the reactor meanwhile. A turn that parks again after
// news (its member stays listed between its parks, and parks again without the pool's lock) is
// interrupted as at its first park.
TEST(ServingPoolTest, AParkedTurnGivesItsThreadUpToWhateverWantsIt) {
  enum class Then { Nothing, AnotherMember, ItsOwnTurn };
  const struct {
    const char* name;
    unsigned int threads;
    int rounds;
    Then then;
    bool parks;
    bool interrupted;
  } kCases[] = {
      {"nothing else wanted", 2, 1, Then::Nothing, true, false},
      {"another member takes the thread that polled", 2, 1, Then::AnotherMember, true, true},
      {"its own member wants a turn", 3, 1, Then::ItsOwnTurn, true, true},
      {"one thread in the pool", 1, 1, Then::Nothing, false, false},
      {"parked again, nothing else wanted", 2, 3, Then::Nothing, true, false},
      {"parked again, another member takes the thread that polled", 2, 3, Then::AnotherMember, true, true},
      {"parked again, its own member wants a turn", 3, 3, Then::ItsOwnTurn, true, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ipc2::Reactor reactor;
    ipc2::ServingPool pool(Bounds(c.threads, c.threads, 1h), reactor);
    auto parking = std::make_shared<Parking>(pool, c.rounds);
    pool.Want(parking);
    if (!c.parks) {
      EXPECT_TRUE(Eventually([&] { return parking->Refused(); }));
      continue;
    }
    for (int round = 1; round < c.rounds; ++round) {
      ASSERT_TRUE(Eventually([&] { return parking->ParkedIn() == round; }));
      parking->Next();
    }
    ASSERT_TRUE(Eventually([&] { return parking->ParkedIn() == c.rounds; }));
    Turnstile gate;
    auto busy = std::make_shared<Member>(1, [&gate] { gate.Pass(); });
    auto waiting = std::make_shared<Member>(1, [] {});
    switch (c.then) {
      case Then::Nothing:
        break;
      case Then::AnotherMember:
        // The other thread polls; the busy member takes it, and the reactor and the next member
        // have none but the parked one's.
        pool.Want(busy);
        ASSERT_TRUE(Eventually([&] { return busy->Running() == 1; }));
        pool.Want(waiting);
        EXPECT_TRUE(Eventually([&] { return waiting->Turns() == 1; }));
        break;
      case Then::ItsOwnTurn:
        pool.Want(parking);
        EXPECT_TRUE(Eventually([&] { return parking->Turns() == 2; }));
        break;
    }
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(c.interrupted, parking->Interrupted());
    gate.Let(1);
    parking->Interrupt();
    ASSERT_TRUE(Eventually([&] { return !parking->Parked(); }));
    // Its turns over, the member may go: the pool lists it no more, and what interrupts the
    // parked turns later (here the pool's end) does not reach it.
    std::weak_ptr<Parking> gone = parking;
    parking.reset();
    EXPECT_TRUE(Eventually([&] { return gone.expired(); }));
  }
}
