#include "Reactor.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <system_error>

namespace zam::proglibs::ipc2 {

namespace {

constexpr std::uint64_t kWakeId = 0;
constexpr int kEventsPerWait = 64;

}  // namespace

Reactor::Reactor() {
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_ < 0) throw std::system_error(errno, std::generic_category(), "epoll_create1");
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_ < 0) {
    int error = errno;
    ::close(epoll_);
    throw std::system_error(error, std::generic_category(), "eventfd");
  }
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = kWakeId;
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &event) != 0) {
    int error = errno;
    ::close(wake_);
    ::close(epoll_);
    throw std::system_error(error, std::generic_category(), "epoll_ctl");
  }
  try {
    thread_ = std::thread([this] { Main(); });
  } catch (...) {
    ::close(wake_);
    ::close(epoll_);
    throw;
  }
}

Reactor::~Reactor() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    stopping_ = true;
  }
  WakeThread();
  thread_.join();
  ::close(wake_);
  ::close(epoll_);
}

Reactor& Reactor::Process() {
  // Never destroyed: connections may still be removed from it by other threads as the process
  // exits, and its thread ends with the process.
  static Reactor* const reactor = new Reactor();
  return *reactor;
}

std::shared_ptr<Reactor::Watch> Reactor::Add(int fd, std::uint32_t events, OnEvent onEvent, std::string* problem) {
  std::shared_ptr<Watch> watch;
  {
    std::lock_guard<std::mutex> guard(lock_);
    watch = std::make_shared<Watch>(fd, events, ++lastId_, std::move(onEvent));
    watches_.emplace(watch->id_, watch);
  }
  epoll_event event{};
  event.events = events | EPOLLONESHOT;
  event.data.u64 = watch->id_;
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) == 0) return watch;
  if (problem != nullptr) *problem = std::string("the reactor cannot watch it: ") + std::strerror(errno);
  std::lock_guard<std::mutex> guard(lock_);
  watches_.erase(watch->id_);
  return nullptr;
}

void Reactor::Arm(Watch& watch) { Modify(watch, watch.events_); }

void Reactor::Disarm(Watch& watch) { Modify(watch, 0); }

void Reactor::Modify(Watch& watch, std::uint32_t events) {
  std::lock_guard<std::mutex> guard(watch.lock_);
  if (watch.removed_) return;
  epoll_event event{};
  event.events = events | EPOLLONESHOT;
  event.data.u64 = watch.id_;
  // Fails only for a descriptor its owner has broken; it then stays quiet.
  ::epoll_ctl(epoll_, EPOLL_CTL_MOD, watch.fd_, &event);
}

void Reactor::Remove(Watch& watch) {
  {
    std::lock_guard<std::mutex> guard(watch.lock_);
    if (watch.removed_) return;
    watch.removed_ = true;
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, watch.fd_, nullptr);
  }
  // An event already taken from epoll finds the watch gone; one whose callback runs is waited for.
  std::unique_lock<std::mutex> lock(lock_);
  watches_.erase(watch.id_);
  WaitUntilIdle(lock, watch.id_);
}

Reactor::TimerId Reactor::At(Clock::time_point due, std::function<void()> onDue) {
  bool first = false;
  TimerId id = 0;
  {
    std::lock_guard<std::mutex> guard(lock_);
    id = ++lastId_;
    timers_.emplace(id, std::move(onDue));
    // Cancelled entries pile up when timers are moved often: dropped once they are most of it.
    if (dues_.size() > 2 * timers_.size() + 16) {
      dues_.erase(std::remove_if(dues_.begin(), dues_.end(),
                                 [this](const Timer& timer) { return timers_.count(timer.id) == 0; }),
                  dues_.end());
      std::make_heap(dues_.begin(), dues_.end(), std::greater<Timer>());
    }
    dues_.push_back(Timer{due, id});
    std::push_heap(dues_.begin(), dues_.end(), std::greater<Timer>());
    first = dues_.front().id == id;
  }
  // The thread may sleep past it; from the thread itself the next wait sees it.
  if (first && !OnReactorThread()) WakeThread();
  return id;
}

void Reactor::Cancel(TimerId timer) {
  std::unique_lock<std::mutex> lock(lock_);
  timers_.erase(timer);
  WaitUntilIdle(lock, timer);
}

void Reactor::WaitUntilIdle(std::unique_lock<std::mutex>& lock, std::uint64_t id) {
  if (OnReactorThread()) return;
  idle_.wait(lock, [this, id] { return running_ != id; });
}

void Reactor::WakeThread() {
  std::uint64_t one = 1;
  // Full only when already signalled, which is as good.
  (void)!::write(wake_, &one, sizeof one);
}

int Reactor::TimeoutMs() {
  while (!dues_.empty() && timers_.count(dues_.front().id) == 0) {
    std::pop_heap(dues_.begin(), dues_.end(), std::greater<Timer>());
    dues_.pop_back();
  }
  if (dues_.empty()) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(dues_.front().due - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

void Reactor::Main() {
  epoll_event events[kEventsPerWait];
  for (;;) {
    int timeoutMs;
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (stopping_) return;
      timeoutMs = TimeoutMs();
    }
    int count = ::epoll_wait(epoll_, events, kEventsPerWait, timeoutMs);
    for (int i = 0; i < count; ++i) {
      if (events[i].data.u64 == kWakeId) {
        std::uint64_t taken;
        (void)!::read(wake_, &taken, sizeof taken);
        continue;
      }
      RunWatch(events[i].data.u64, events[i].events);
    }
    RunDueTimers();
  }
}

void Reactor::RunWatch(std::uint64_t id, std::uint32_t events) {
  std::shared_ptr<Watch> watch;
  {
    std::lock_guard<std::mutex> guard(lock_);
    auto found = watches_.find(id);
    // Removed since epoll reported it.
    if (found == watches_.end()) return;
    watch = found->second;
    running_ = id;
  }
  watch->onEvent_(events);
  // Whatever the callback holds goes before Remove can return, if this is the last owner.
  watch.reset();
  {
    std::lock_guard<std::mutex> guard(lock_);
    running_ = 0;
  }
  idle_.notify_all();
}

void Reactor::RunDueTimers() {
  for (;;) {
    std::function<void()> onDue;
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (TimeoutMs() != 0) return;
      TimerId id = dues_.front().id;
      std::pop_heap(dues_.begin(), dues_.end(), std::greater<Timer>());
      dues_.pop_back();
      auto found = timers_.find(id);
      onDue = std::move(found->second);
      timers_.erase(found);
      running_ = id;
    }
    onDue();
    // Whatever it holds goes before its Cancel can return.
    onDue = nullptr;
    {
      std::lock_guard<std::mutex> guard(lock_);
      running_ = 0;
    }
    idle_.notify_all();
  }
}

}  // namespace zam::proglibs::ipc2
