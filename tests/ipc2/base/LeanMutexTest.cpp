#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "LeanMutex.h"

namespace ipc2 = zam::proglibs::ipc2;

// Many threads at once, each holding the mutex briefly and often: no update is lost and no two
// holders overlap, whether the lock was free or had sleepers.
TEST(LeanMutex, HoldersNeverOverlapUnderContention) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 20000;
  ipc2::LeanMutex mutex;
  long long counter = 0;  // plain: only the holder touches it
  int inside = 0;
  std::atomic<int> overlaps{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        std::lock_guard<ipc2::LeanMutex> guard(mutex);
        if (++inside != 1) overlaps.fetch_add(1);
        ++counter;
        // Now and then a longer hold, so that others find it taken and sleep.
        if (i % 1000 == 0) std::this_thread::yield();
        --inside;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(0, overlaps.load());
  EXPECT_EQ(static_cast<long long>(kThreads) * kRounds, counter);
}

TEST(LeanMutex, TryLockFailsWhileAnotherHoldsIt) {
  ipc2::LeanMutex mutex;
  ASSERT_TRUE(mutex.try_lock());
  bool taken = true;
  std::thread([&] { taken = mutex.try_lock(); }).join();
  EXPECT_FALSE(taken);
  mutex.unlock();
  std::thread([&] {
    taken = mutex.try_lock();
    if (taken) mutex.unlock();
  }).join();
  EXPECT_TRUE(taken);
}

// A thread that went to sleep on a held mutex is woken by the unlock: the wake is not lost
// between the holder's release and the sleeper's wait.
TEST(LeanMutex, SleeperIsWokenByTheUnlock) {
  for (int round = 0; round < 20; ++round) {
    ipc2::LeanMutex mutex;
    mutex.lock();
    std::promise<void> got;
    std::future<void> gotIt = got.get_future();
    std::thread sleeper([&] {
      std::lock_guard<ipc2::LeanMutex> guard(mutex);
      got.set_value();
    });
    // Long enough, most rounds, for the sleeper to be asleep on the word.
    std::this_thread::sleep_for(std::chrono::milliseconds(round % 2 == 0 ? 5 : 0));
    mutex.unlock();
    if (gotIt.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      sleeper.detach();
      FAIL() << "the sleeper was not woken in round " << round;
    }
    sleeper.join();
  }
}
