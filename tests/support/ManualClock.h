#ifndef ACCOUNTI_TESTS_SUPPORT_MANUALCLOCK_H
#define ACCOUNTI_TESTS_SUPPORT_MANUALCLOCK_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "EngineClock.h"
#include "Reactor.h"

namespace ipc2_testing {

// ManualClock: a call engine's clock (EngineClock) whose time moves only when the test moves it
// (Advance), for tests and fuzz targets: a call's timeout, a read's deadline or an engine's timer
// passes exactly when the test moves the time past it, and none of them lasts real time.
// Waits: a wait whose deadline Advance passes is woken by it, under the waiter's own lock, so
// that no wake is lost between the waiter's look at the time and its sleep; Advance does not
// wait for the woken threads to run.
// Timers: one that Advance makes due (or that is due as it is set) runs at once on the reactor
// given (a timer due now there; the process's, which the engines' pool polls, by default), so on
// a polling thread as any timer; Cancel takes it back from either place, and once it has returned
// the timer runs no more.
// Threads: any. Lifetime: outlives every engine, channel and pool it is given, their timers
// included; the reactor outlives it.
class ManualClock final : public zam::proglibs::ipc2::EngineClock {
 public:
  using Reactor = zam::proglibs::ipc2::Reactor;

  explicit ManualClock(Reactor& reactor = Reactor::Process()) : reactor_(reactor) {}

  TimePoint Now() const override { return TimePoint(std::chrono::nanoseconds(now_.load())); }

  void Advance(std::chrono::nanoseconds by) {
    now_.fetch_add(by.count());
    const TimePoint now = Now();
    for (;;) {
      std::unique_lock<std::mutex> guard(lock_);
      bool busy = false;
      for (Sleeper* sleeper : sleepers_) {
        if (sleeper->told || sleeper->deadline > now) continue;
        // Its lock is held from its look at the time until its sleep begins: told after that
        // look, it sees the new time, or sleeps and hears the wake. A waiter registers holding
        // its lock and then takes lock_, so this side only tries, and comes back.
        if (!sleeper->lock->try_lock()) {
          busy = true;
          continue;
        }
        sleeper->told = true;
        sleeper->lock->unlock();
        sleeper->wake->notify_all();
      }
      if (!busy) break;
      guard.unlock();
      std::this_thread::yield();
    }
    std::lock_guard<std::mutex> guard(lock_);
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (it->second.due > now) {
        ++it;
        continue;
      }
      Hand(it->first, std::move(it->second.onDue));
      it = pending_.erase(it);
    }
  }

  // Threads asleep in a wait that the time has not yet ended: a test may see from it that the
  // engine's threads all wait.
  unsigned int Sleepers() const {
    std::lock_guard<std::mutex> guard(lock_);
    unsigned int asleep = 0;
    for (const Sleeper* sleeper : sleepers_) asleep += sleeper->told ? 0 : 1;
    return asleep;
  }

  // Timers set and not yet run nor cancelled.
  std::size_t Timers() const {
    std::lock_guard<std::mutex> guard(lock_);
    return pending_.size() + handed_.size();
  }
  // Timers that have run.
  std::uint64_t TimersRun() const { return ran_.load(); }

  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& wake, TimePoint deadline,
                 const std::function<bool()>& ready) override {
    Sleeper me{lock.mutex(), &wake, deadline};
    {
      std::lock_guard<std::mutex> guard(lock_);
      sleepers_.push_back(&me);
    }
    while (!ready() && Now() < deadline) wake.wait(lock);
    {
      std::lock_guard<std::mutex> guard(lock_);
      for (auto it = sleepers_.begin(); it != sleepers_.end(); ++it) {
        if (*it == &me) {
          sleepers_.erase(it);
          break;
        }
      }
    }
    return ready();
  }

  TimerId At(TimePoint due, std::function<void()> onDue) override {
    std::lock_guard<std::mutex> guard(lock_);
    TimerId id = ++lastId_;
    if (due <= Now()) {
      Hand(id, std::move(onDue));
    } else {
      pending_.emplace(id, Pending{due, std::move(onDue)});
    }
    return id;
  }

  void Cancel(TimerId timer) override {
    Reactor::TimerId handed = 0;
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (pending_.erase(timer) > 0) return;
      auto found = handed_.find(timer);
      if (found == handed_.end()) return;  // it has run
      handed = found->second;
      handed_.erase(found);
    }
    // Waits while it runs on another thread, as the reactor's Cancel does.
    reactor_.Cancel(handed);
  }

 private:
  struct Sleeper {
    std::mutex* lock;
    std::condition_variable* wake;
    TimePoint deadline;
    bool told = false;  // under lock_
  };
  struct Pending {
    TimePoint due;
    std::function<void()> onDue;
  };

  // Under lock_: the timer runs on the process's reactor now.
  void Hand(TimerId id, std::function<void()> onDue) {
    handed_[id] = reactor_.At(std::chrono::steady_clock::now(), [this, id, onDue = std::move(onDue)] {
      onDue();
      ran_.fetch_add(1);
      std::lock_guard<std::mutex> guard(lock_);
      handed_.erase(id);
    });
  }

  Reactor& reactor_;
  // Starts well past zero, so that a test may go back from now without going below it.
  std::atomic<std::int64_t> now_{std::chrono::nanoseconds(std::chrono::hours(1)).count()};
  mutable std::mutex lock_;
  std::vector<Sleeper*> sleepers_;
  std::map<TimerId, Pending> pending_;
  std::unordered_map<TimerId, Reactor::TimerId> handed_;  // by this clock's id, until they run
  TimerId lastId_ = 0;
  std::atomic<std::uint64_t> ran_{0};
};

}  // namespace ipc2_testing

#endif  // ACCOUNTI_TESTS_SUPPORT_MANUALCLOCK_H
