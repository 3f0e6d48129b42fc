#ifndef IPC2_SRC_LEANMUTEX_H
#define IPC2_SRC_LEANMUTEX_H

namespace zam::proglibs::ipc2 {

// LeanMutex: a mutex for state that every call takes a few times (a call engine's). Free, its
// lock and its unlock are one atomic instruction each, inline, where the system's mutex costs
// some 55 instructions a pair through its calls and its checks of the mutex's kind; contended, a
// thread sleeps on the mutex's word (a futex) until the holder lets go, as with the system's.
// Not recursive, no timed lock; fits std::lock_guard and std::unique_lock, not
// std::condition_variable.
// Threads: any; the holder alone unlocks it.
class LeanMutex {
 public:
  LeanMutex() = default;
  LeanMutex(const LeanMutex&) = delete;
  LeanMutex& operator=(const LeanMutex&) = delete;

  void lock() {
    int expected = kFree;
    if (!__atomic_compare_exchange_n(&state_, &expected, kLocked, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
      LockContended(expected);
    }
  }

  bool try_lock() {
    int expected = kFree;
    return __atomic_compare_exchange_n(&state_, &expected, kLocked, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED);
  }

  void unlock() {
    if (__atomic_exchange_n(&state_, kFree, __ATOMIC_RELEASE) == kWaited) WakeOne();
  }

 private:
  static constexpr int kFree = 0;
  static constexpr int kLocked = 1;
  static constexpr int kWaited = 2;  // locked, and a thread may sleep on it

  // seen: the state the first attempt found.
  void LockContended(int seen);
  void WakeOne();

  int state_ = kFree;
};

}  // namespace zam::proglibs::ipc2

#endif  // IPC2_SRC_LEANMUTEX_H
