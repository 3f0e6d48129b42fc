#include "LeanMutex.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace zam::proglibs::ipc2 {

void LeanMutex::LockContended(int seen) {
  // Each attempt marks the mutex as waited for, so that the unlock that frees it wakes a
  // sleeper; one that finds it free holds it, marked so, and its own unlock wakes the next (at
  // worst one wake that finds nobody).
  if (seen != kWaited) seen = __atomic_exchange_n(&state_, kWaited, __ATOMIC_ACQUIRE);
  while (seen != kFree) {
    // Returns at once when the word is no longer kWaited: the holder let go meanwhile.
    ::syscall(SYS_futex, &state_, FUTEX_WAIT_PRIVATE, kWaited, nullptr, nullptr, 0);
    seen = __atomic_exchange_n(&state_, kWaited, __ATOMIC_ACQUIRE);
  }
}

void LeanMutex::WakeOne() { ::syscall(SYS_futex, &state_, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0); }

}  // namespace zam::proglibs::ipc2
