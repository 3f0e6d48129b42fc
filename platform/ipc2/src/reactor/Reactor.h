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

// Reactor: one thread that watches descriptors (epoll) and keeps timers, for every connection of
// the process (Process), so that a connection at rest costs no thread of its own.
//
// Watching: Add registers a descriptor for events (EPOLLIN...) and arms it: the first event
// calls onEvent once, on the reactor's thread, with what epoll reported, and the descriptor then
// stays quiet (EPOLLONESHOT) until its owner calls Arm again. So one event wakes one handler, and
// the owner decides when it wants the next. Timers: At calls onDue once, on the reactor's thread,
// at due or soon after; Cancel takes it back.
//
// Callbacks run on the reactor's thread, one at a time: they never block, take no lock held
// across a blocking call and run no user code; they hand the work to a serving pool. A slow one
// delays every other descriptor of the process.
//
// Threads: every member may be called from any thread, the callbacks included.
//
// Lifetime (the owner's contract): the owner keeps the descriptor open, and whatever its
// callback touches alive, until Remove (for a timer: Cancel, or its run) has returned. Remove and
// Cancel wait while the callback runs on the reactor's thread, and once they have returned it
// runs no more; called from the callback itself they return at once, and the run under way is
// the last. So neither may be called holding a lock that the callback takes. Arm after Remove
// does nothing, so that an owner's threads may race to re-arm as it removes.
// The process's reactor is made at its first use and lives until the process exits; one made by
// hand (tests) stops its thread when destroyed, after its owners have removed everything.
class Reactor {
 public:
  using Clock = std::chrono::steady_clock;
  using OnEvent = std::function<void(std::uint32_t events)>;
  using TimerId = std::uint64_t;
  class Watch;

  // Throws std::system_error when the system gives no descriptor or thread for it.
  Reactor();
  ~Reactor();
  Reactor(const Reactor&) = delete;
  Reactor& operator=(const Reactor&) = delete;

  static Reactor& Process();

  // Registers fd, armed for events; null (with the reason in problem) when epoll refuses it.
  std::shared_ptr<Watch> Add(int fd, std::uint32_t events, OnEvent onEvent, std::string* problem);
  // Watches for the next event.
  void Arm(Watch& watch);
  // Takes an arm back: only a hangup or an error of the descriptor calls onEvent until the next
  // Arm (epoll always reports those).
  void Disarm(Watch& watch);
  void Remove(Watch& watch);

  // Never 0.
  TimerId At(Clock::time_point due, std::function<void()> onDue);
  void Cancel(TimerId timer);

  bool OnReactorThread() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  struct Timer {
    Clock::time_point due;
    TimerId id;
    bool operator>(const Timer& other) const { return due > other.due; }
  };

  void Main();
  // Arm and Disarm: the watch's events from now on, once.
  void Modify(Watch& watch, std::uint32_t events);
  // The epoll timeout until the first timer is due; -1 for none. Under lock_.
  int TimeoutMs();
  void RunWatch(std::uint64_t id, std::uint32_t events);
  void RunDueTimers();
  // With lock_ held: waits while the callback of id runs, unless this is the reactor's thread.
  void WaitUntilIdle(std::unique_lock<std::mutex>& lock, std::uint64_t id);
  void WakeThread();

  int epoll_ = -1;
  int wake_ = -1;  // an eventfd: At and the destructor wake the thread with it

  std::mutex lock_;
  std::condition_variable idle_;  // running_ has gone back to 0
  std::uint64_t lastId_ = 0;      // watches and timers share ids, never reused; 0 is the wake
  std::uint64_t running_ = 0;     // whose callback runs now
  bool stopping_ = false;
  std::unordered_map<std::uint64_t, std::shared_ptr<Watch>> watches_;
  std::unordered_map<TimerId, std::function<void()>> timers_;
  std::vector<Timer> dues_;  // a min-heap; entries of cancelled timers go as they come up

  std::thread thread_;  // last: starts once the rest is there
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
