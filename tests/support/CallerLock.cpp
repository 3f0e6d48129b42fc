/*
 * Keeps an owner and a depth under a short-held mutex; callers wait on the condition until the
 * depth is 0 or they are the owner.
 */
#include "CallerLock.h"

namespace transport_test {

void CallerLock::lock() {
  std::unique_lock<std::mutex> guard(lock_);
  free_.wait(guard, [&] { return depth_ == 0 || owner_ == std::this_thread::get_id(); });
  owner_ = std::this_thread::get_id();
  ++depth_;
}

bool CallerLock::try_lock_for(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> guard(lock_);
  if (!free_.wait_for(guard, timeout, [&] { return depth_ == 0 || owner_ == std::this_thread::get_id(); })) {
    return false;
  }
  owner_ = std::this_thread::get_id();
  ++depth_;
  return true;
}

void CallerLock::unlock() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    // After two locks the first unlock leaves depth 1, so the owner stays.
    if (--depth_ == 0) owner_ = std::thread::id();
  }
  free_.notify_all();
}

}  // namespace transport_test
