#ifndef IPC2_SRC_REACTOR_H
#define IPC2_SRC_REACTOR_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace zam::proglibs::ipc2 {

// Reactor: the process's watch on the descriptors of every connection (epoll) and its timers
// (Process), so that a connection at rest costs no thread of its own. It has no thread either:
// the threads that poll it (Poll; the process's serving pool's idle threads) wait in it, and each
// event wakes one of them, which runs its callback, so that news reach a thread with one wake.
//
// Watching: Add registers a descriptor for events (EPOLLIN...) and arms it: the first event
// calls onEvent once, on a polling thread, with what epoll reported, and the descriptor then
// stays quiet (EPOLLONESHOT) until its owner calls Arm again. So one event wakes one handler,
// and the owner decides when it wants the next. Timers: At calls onDue once, on a polling
// thread, at due or soon after; Cancel takes it back. Timers run one at a time, in the order of
// their dues.
//
// Callbacks run on the polling thread, callbacks of different watches at once on different
// threads: they never block, take no lock held across a blocking call and run no user code.
// Poke makes one Poll return, so that its thread looks for other work (the pool's queue).
//
// Threads: every member may be called from any thread, the callbacks included.
//
// Lifetime (the owner's contract): the owner keeps the descriptor open, and whatever its
// callback touches alive, until Remove (for a timer: Cancel, or its run) has returned. Remove and
// Cancel wait while the callback runs on another thread, and once they have returned it runs no
// more; called from the callback itself they return at once, and the run under way is the last.
// So neither may be called holding a lock that the callback takes. Arm after Remove does
// nothing, so that an owner's threads may race to re-arm as it removes.
// The process's reactor is made at its first use and lives until the process exits; one made by
// hand (tests) is destroyed once nobody polls it and its owners have removed everything.
class Reactor {
 public:
  using Clock = std::chrono::steady_clock;
  using OnEvent = std::function<void(std::uint32_t events)>;
  using TimerId = std::uint64_t;
  class Watch;

  // What one Poll came to.
  enum class Polled { Ran, Poked, Nothing, TimedOut };

  // Throws std::system_error when the system gives no descriptor for it.
  Reactor();
  ~Reactor();
  Reactor(const Reactor&) = delete;
  Reactor& operator=(const Reactor&) = delete;

  static Reactor& Process();

  // Registers fd, armed for events unless armed is false (then as after Disarm); null (with the
  // reason in problem) when epoll refuses it.
  std::shared_ptr<Watch> Add(int fd, std::uint32_t events, OnEvent onEvent, std::string* problem, bool armed = true);
  // Watches for the next event.
  void Arm(Watch& watch);
  // Takes an arm back: only a hangup or an error of the descriptor calls onEvent until the next
  // Arm (epoll always reports those).
  void Disarm(Watch& watch);
  void Remove(Watch& watch);

  // Never 0.
  TimerId At(Clock::time_point due, std::function<void()> onDue);
  void Cancel(TimerId timer);

  // Waits up to timeoutMs (-1: without limit) for one event, a due timer or a poke, and runs
  // what it found on this thread: an event's callback, or the timers due.
  Polled Poll(int timeoutMs);
  // One Poll, under way or the next, returns Poked; each poke wakes one polling thread.
  void Poke();

 private:
  struct Timer {
    Clock::time_point due;
    TimerId id;
    bool operator>(const Timer& other) const { return due > other.due; }
  };

  // Arm and Disarm: the watch's events from now on, once.
  void Modify(Watch& watch, std::uint32_t events);
  // Re-arms one of the reactor's own descriptors (the poke, the timer).
  void Rearm(int fd, std::uint64_t id);
  // Under lock_: drops the cancelled timers at the head; the first due, or null.
  const Timer* FirstDue();
  // Under lock_: sets the timer descriptor to the first due (or disarms it).
  void SetTimer();
  void RunWatch(std::uint64_t id, std::uint32_t events);
  void RunDueTimers();
  // With lock_ held: waits while another thread runs the callback of id.
  void WaitUntilIdle(std::unique_lock<std::mutex>& lock, std::uint64_t id);
  // Under lock_: another thread runs the callback of id.
  bool RunsElsewhere(std::uint64_t id) const;

  int epoll_ = -1;
  int poke_ = -1;   // a semaphore eventfd: one count per poke
  int timer_ = -1;  // a timerfd set to the first due

  std::mutex lock_;
  std::condition_variable idle_;  // a callback has returned
  std::uint64_t lastId_ = 0;      // watches and timers share ids, never reused; 0 and 1 are ours
  std::unordered_map<std::uint64_t, std::thread::id> running_;  // callbacks under way, by id
  std::unordered_map<std::uint64_t, std::shared_ptr<Watch>> watches_;
  std::unordered_map<TimerId, std::function<void()>> timers_;
  std::vector<Timer> dues_;  // a min-heap; entries of cancelled timers go as they come up
  bool timersRunning_ = false;  // a thread runs the due timers, and sets the descriptor after
};

// A descriptor registered with a reactor; its owner keeps it to Arm and Remove.
class Reactor::Watch {
 public:
  Watch(int fd, std::uint32_t events, std::uint64_t id, OnEvent onEvent)
      : fd_(fd), events_(events), id_(id), onEvent_(std::move(onEvent)) {}

 private:
  friend class Reactor;
  const int fd_;
  const std::uint32_t events_;
  const std::uint64_t id_;
  const OnEvent onEvent_;
  std::mutex lock_;  // orders Arm against Remove
  bool removed_ = false;
};

}  // namespace zam::proglibs::ipc2

#endif  // IPC2_SRC_REACTOR_H
