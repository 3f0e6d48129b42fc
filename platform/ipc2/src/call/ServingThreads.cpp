#include "ServingThreads.h"

#include <algorithm>
#include <mutex>
#include <system_error>
#include <thread>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace zam::proglibs::ipc2 {

namespace {

// A height of fewer threads is no flood, and not worth a pass over the heap; once a flood
// ebbs, the heap is trimmed at each halving until few threads are left.
constexpr unsigned int kFlood = 64;
constexpr unsigned int kFew = 8;

std::mutex countLock;  // the process's count of serving threads
unsigned int alive = 0;
unsigned int height = 0;  // the most alive since the last trim
bool ebbing = false;      // a flood was there and has not ebbed yet

}  // namespace

ServingThreads::ServingThreads(unsigned int most, std::size_t queueLimit, std::function<bool()> start)
    : most_(most), queueLimit_(queueLimit), start_(std::move(start)) {}

bool ServingThreads::Spawn(std::function<void()> main) {
  try {
    std::thread([main = std::move(main)]() mutable {
      Started();
      main();
      main = nullptr;
      Ended();
    }).detach();
  } catch (const std::system_error&) {
    return false;  // the threads there are go on serving; more work waits for them
  }
  ++workers_;
  ++starting_;
  return true;
}

void ServingThreads::Ensure(bool watcherWanted) {
  // One thread at a time is on its way to the queued requests, and each that takes one wakes
  // the next while requests are left: short requests are served by the threads already
  // running, without a wake each, and long ones still get a thread each, up to the bound.
  if (!work_.empty() && tasked_ == 0 && starting_ == 0 && !idle_.empty()) {
    IdleThread* worker = idle_.back();
    idle_.pop_back();
    {
      std::lock_guard<std::mutex> own(worker->lock);
      worker->task = Remove(work_);
      worker->hasTask = true;
      ++serving_;
      worker->woken = true;
    }
    ++tasked_;
    // Safe after its lock: the worker needs the engine's lock, held here, before it can go away.
    worker->wake.notify_one();
  }
  // A thread for what is left, and one to watch the channel if none does.
  std::size_t needed = (work_.empty() || tasked_ > 0 ? 0 : 1) + (watcherWanted ? 1 : 0);
  while (starting_ < needed) {
    if (WakeToLook()) continue;
    if (workers_ >= most_ || !start_()) return;
  }
}

bool ServingThreads::WakeToLook() {
  if (idle_.empty()) return false;
  IdleThread* worker = idle_.back();
  idle_.pop_back();
  {
    std::lock_guard<std::mutex> own(worker->lock);
    worker->woken = true;
    worker->watch = true;
  }
  ++starting_;
  // Safe after its lock: the worker needs the engine's lock, held here, before it can go away.
  worker->wake.notify_one();
  return true;
}

ServingThreads::Woken ServingThreads::WaitIdle(IdleThread& me, std::unique_lock<std::mutex>& lock) {
  idle_.push_back(&me);
  lock.unlock();
  Woken woken;
  {
    std::unique_lock<std::mutex> own(me.lock);
    me.wake.wait(own, [&me] { return me.woken; });
    me.woken = false;
    woken.watch = me.watch;
    me.watch = false;
    if (me.hasTask) {
      woken.task = std::move(me.task);
      me.hasTask = false;
      woken.hasTask = true;
    }
  }
  lock.lock();
  if (woken.hasTask) --tasked_;
  return woken;
}

void ServingThreads::WakeAllIdle() {
  for (IdleThread* worker : idle_) {
    {
      std::lock_guard<std::mutex> own(worker->lock);
      worker->woken = true;
    }
    worker->wake.notify_one();
  }
  idle_.clear();
}

void ServingThreads::Started() {
  std::lock_guard<std::mutex> guard(countLock);
  height = std::max(height, ++alive);
}

void ServingThreads::Ended() {
  bool trim = false;
  {
    std::lock_guard<std::mutex> guard(countLock);
    --alive;
    ebbing = ebbing || height >= kFlood;
    if (ebbing && alive <= height / 2) {
      trim = true;
      height = alive;
      ebbing = alive > kFew;
    }
  }
#if defined(__GLIBC__)
  if (trim) ::malloc_trim(0);
#else
  (void)trim;
#endif
}

}  // namespace zam::proglibs::ipc2
