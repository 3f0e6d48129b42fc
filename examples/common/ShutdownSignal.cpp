#include "ShutdownSignal.h"

#include <pthread.h>
#include <signal.h>

#include <cstdlib>
#include <system_error>
#include <thread>

namespace accounti_examples {

void ShutdownSignal::Request() {
  // Notified under the lock: a waiter that wakes may end the program, and with it this object.
  std::lock_guard<std::mutex> guard(lock_);
  requested_ = true;
  changed_.notify_all();
}

bool ShutdownSignal::Requested() const {
  std::lock_guard<std::mutex> guard(lock_);
  return requested_;
}

bool ShutdownSignal::WaitFor(std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> guard(lock_);
  return changed_.wait_for(guard, timeout, [this] { return requested_; });
}

void ShutdownSignal::Wait() const {
  std::unique_lock<std::mutex> guard(lock_);
  changed_.wait(guard, [this] { return requested_; });
}

void WatchProcessSignals(ShutdownSignal& signal) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  int error = pthread_sigmask(SIG_BLOCK, &set, nullptr);
  if (error != 0) throw std::system_error(error, std::generic_category(), "pthread_sigmask");
  // sigwait in a thread of its own instead of a handler: Request takes a lock, which a handler
  // may not.
  std::thread([set, &signal] {
    for (int received = 0;;) {
      int number = 0;
      if (sigwait(&set, &number) != 0) continue;
      if (++received > 1) std::_Exit(128 + number);
      signal.Request();
    }
  }).detach();
}

}  // namespace accounti_examples
