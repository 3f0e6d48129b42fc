#ifndef ACCOUNTI_TESTS_TRANSPORT_CALLERLOCK_H
#define ACCOUNTI_TESTS_TRANSPORT_CALLERLOCK_H

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace transport_test {

// CallerLock: a lock that its holder may take again, and that others wait for at most a
// while (a recursive timed mutex, built from a mutex and a condition so that ThreadSanitizer
// follows it).
class CallerLock {
 public:
  void lock();
  bool try_lock_for(std::chrono::milliseconds timeout);
  void unlock();

 private:
  std::mutex lock_;
  std::condition_variable free_;
  std::thread::id owner_;
  int depth_ = 0;
};

}  // namespace transport_test

#endif  // ACCOUNTI_TESTS_TRANSPORT_CALLERLOCK_H
