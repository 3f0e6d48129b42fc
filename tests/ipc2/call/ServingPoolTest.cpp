// The process's serving pool, one made for each test with bounds of its own: threads on demand
// and their end, the seats of one member, the round between members, and turns that block.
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
  int Running() const { return running_.load(); }
  int MostAtOnce() const { return most_.load(); }
  int Turns() const { return turns_.load(); }

 private:
  std::function<void()> turn_;
  std::atomic<int> running_{0};
  std::atomic<int> most_{0};
  std::atomic<int> turns_{0};
};

ipc2::ServingPool::Settings Bounds(unsigned int threads, unsigned int hardCap, std::chrono::milliseconds idle) {
  ipc2::ServingPool::Settings settings;
  settings.threads = threads;
  settings.hardCap = hardCap;
  settings.idleTime = idle;
  return settings;
}

TEST(ServingPoolTest, ThreadsStartAsTurnsWaitUpToTheBoundAndEndOnceIdle) {
  ipc2::ServingPool pool(Bounds(3, 3, 50ms));
  EXPECT_EQ(pool.Threads(), 0u);
  Turnstile gate;
  auto member = std::make_shared<Member>(10, [&gate] { gate.Pass(); });
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(pool.Want(member));
  ASSERT_TRUE(Eventually([&] { return member->Running() == 3; }));
  EXPECT_EQ(pool.Threads(), 3u);
  gate.Let(6);
  ASSERT_TRUE(Eventually([&] { return member->Turns() == 6; }));
  EXPECT_EQ(member->MostAtOnce(), 3);
  EXPECT_TRUE(Eventually([&] { return pool.Threads() == 0; }));
}

// A turn now and then, fewer than one thread serves: the threads it does not need still end, as
// the turns go to the thread idle last.
TEST(ServingPoolTest, ThreadsATrickleOfTurnsDoesNotNeedEnd) {
  ipc2::ServingPool pool(Bounds(4, 4, 100ms));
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

TEST(ServingPoolTest, AMemberTakesNoMoreThanItsSeats) {
  ipc2::ServingPool pool(Bounds(4, 4, 1h));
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
    ipc2::ServingPool pool(Bounds(1, 1, 1h));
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
  ipc2::ServingPool pool(Bounds(2, 4, 1h));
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

TEST(ServingPoolTest, ATurnMayAskForTheNext) {
  ipc2::ServingPool pool(Bounds(2, 2, 1h));
  std::shared_ptr<Member> chain;
  std::atomic<int> left{100};
  chain = std::make_shared<Member>(1, [&] {
    if (--left > 0) pool.Want(chain);
  });
  pool.Want(chain);
  EXPECT_TRUE(Eventually([&] { return chain->Turns() == 100; }));
}

// A member whose first turn parks until the pool interrupts it or the test lets it go.
class Parker : public ipc2::ServingPool::Member {
 public:
  explicit Parker(ipc2::ServingPool& pool) : ipc2::ServingPool::Member(1), pool_(pool) {}
  void Turn() override {
    if (turns_.fetch_add(1) > 0) return;
    bool parked = pool_.Park(*this);
    std::unique_lock<std::mutex> lock(lock_);
    parked_ = parked;
    changed_.notify_all();
    changed_.wait_for(lock, 30s, [this] { return interrupted_ || released_; });
    lock.unlock();
    pool_.Unpark(*this);
  }
  void Interrupt() override {
    std::lock_guard<std::mutex> guard(lock_);
    interrupted_ = true;
    changed_.notify_all();
  }
  bool Parked() {
    std::lock_guard<std::mutex> guard(lock_);
    return parked_;
  }
  bool Interrupted() {
    std::lock_guard<std::mutex> guard(lock_);
    return interrupted_;
  }
  void Release() {
    std::lock_guard<std::mutex> guard(lock_);
    released_ = true;
    changed_.notify_all();
  }
  int Turns() const { return turns_.load(); }

 private:
  ipc2::ServingPool& pool_;
  std::mutex lock_;
  std::condition_variable changed_;
  bool parked_ = false;
  bool interrupted_ = false;
  bool released_ = false;
  std::atomic<int> turns_{0};
};

TEST(ServingPoolTest, AParkedTurnIsInterruptedWhenATurnWaitsForItsThread) {
  struct Case {
    const char* name;
    unsigned int threads;
    bool itself;  // the parked member wants the turn, not another one
    bool interrupted;
  };
  const Case cases[] = {
      {"another member, no thread free", 1, false, true},
      {"its own member, its seat taken", 2, true, true},
      {"another member, a thread free", 2, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ipc2::ServingPool pool(Bounds(c.threads, c.threads, 1h));
    auto parker = std::make_shared<Parker>(pool);
    auto other = std::make_shared<Member>(1, [] {});
    pool.Want(parker);
    ASSERT_TRUE(Eventually([&] { return parker->Parked(); }));
    if (c.itself) {
      pool.Want(parker);
      EXPECT_TRUE(Eventually([&] { return parker->Turns() == 2; }));
    } else {
      pool.Want(other);
      EXPECT_TRUE(Eventually([&] { return other->Turns() == 1; }));
    }
    EXPECT_EQ(parker->Interrupted(), c.interrupted);
    parker->Release();
  }
}

TEST(ServingPoolTest, APoolDestroyedWaitsForItsTurnsAndDropsTheQueued) {
  Turnstile gate;
  auto running = std::make_shared<Member>(1, [&gate] { gate.Pass(); });
  auto queued = std::make_shared<Member>(1, [] {});
  std::weak_ptr<Member> queuedLeft = queued;
  auto pool = std::make_unique<ipc2::ServingPool>(Bounds(1, 1, 1h));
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
