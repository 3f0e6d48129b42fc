#ifndef IPC2_SRC_ENGINECLOCK_H
#define IPC2_SRC_ENGINECLOCK_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace zam::proglibs::ipc2 {

// EngineClock: the time a call engine, its channel and the serving pool read, the timed waits they
// make and the timers they set, given to them by a test or a fuzz target that drives time itself
// (a manual clock that moves only when told, so that no wait lasts real time and a timeout passes
// exactly when the test says). Without one (null, the default everywhere) they read the steady
// clock and wait on it directly, through the helpers below: no virtual call on their paths.
// Time points are of the steady clock's type whichever clock made them; an engine and its
// channel share one clock, as they exchange deadlines.
//
// Threads: every member may be called from any thread. Timers run as the reactor's do (At and
// Cancel of Reactor): once, on a polling thread, and no more once Cancel has returned.
// Lifetime: whoever gives a clock keeps it alive until the engine and its channel have gone.
class EngineClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using TimerId = std::uint64_t;

  virtual ~EngineClock() = default;

  virtual TimePoint Now() const = 0;
  // With lock held (wake's mutex): waits on wake until ready() or deadline, as
  // condition_variable::wait_until; ready is called with lock held. Returns ready().
  virtual bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& wake, TimePoint deadline,
                         const std::function<bool()>& ready) = 0;
  // onDue once, at due on this clock or soon after; never 0.
  virtual TimerId At(TimePoint due, std::function<void()> onDue) = 0;
  virtual void Cancel(TimerId timer) = 0;
};

// The time on clock, the steady clock's when null.
inline EngineClock::TimePoint NowOn(const EngineClock* clock) {
  return clock == nullptr ? std::chrono::steady_clock::now() : clock->Now();
}

// A wait on wake until ready() or deadline on clock (the steady clock's when null).
template <typename Ready>
bool WaitUntilOn(EngineClock* clock, std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                 EngineClock::TimePoint deadline, Ready ready) {
  if (clock == nullptr) return wake.wait_until(lock, deadline, ready);
  return clock->WaitUntil(lock, wake, deadline, ready);
}

}  // namespace zam::proglibs::ipc2

#endif  // IPC2_SRC_ENGINECLOCK_H
