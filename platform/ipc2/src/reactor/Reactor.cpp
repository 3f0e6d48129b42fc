#include "Reactor.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace zam::proglibs::ipc2 {

namespace {

constexpr std::uint64_t kPokeId = 0;
constexpr std::uint64_t kTimerId = 1;

int Made(int fd, const char* what) {
  if (fd < 0) throw std::system_error(errno, std::generic_category(), what);
  return fd;
}

}  // namespace

Reactor::Reactor() {
  // On a failure the descriptors made so far go with the exception.
  struct Closer {
    std::vector<int> fds;
    ~Closer() {
      for (int fd : fds) ::close(fd);
    }
  } made;
  made.fds.push_back(epoll_ = Made(::epoll_create1(EPOLL_CLOEXEC), "epoll_create1"));
  made.fds.push_back(poke_ = Made(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE), "eventfd"));
  made.fds.push_back(timer_ = Made(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK), "timerfd_create"));
  lastId_ = kTimerId;
  for (auto [fd, id] : {std::pair<int, std::uint64_t>{poke_, kPokeId}, {timer_, kTimerId}}) {
    epoll_event event{};
    event.events = EPOLLIN | EPOLLONESHOT;
    event.data.u64 = id;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0) {
      throw std::system_error(errno, std::generic_category(), "epoll_ctl");
    }
  }
  made.fds.clear();
}

Reactor::~Reactor() {
  ::close(timer_);
  ::close(poke_);
  ::close(epoll_);
}

Reactor& Reactor::Process() {
  // Never destroyed: connections may still be removed from it by other threads as the process
  // exits.
  static Reactor* const reactor = new Reactor();
  return *reactor;
}

std::shared_ptr<Reactor::Watch> Reactor::Add(int fd, std::uint32_t events, OnEvent onEvent, std::string* problem,
                                             bool armed) {
  std::shared_ptr<Watch> watch;
  {
    std::lock_guard<std::mutex> guard(lock_);
    watch = std::make_shared<Watch>(fd, events, ++lastId_, std::move(onEvent));
    watches_.emplace(watch->id_, watch);
  }
  epoll_event event{};
  event.events = (armed ? events : 0) | EPOLLONESHOT;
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

void Reactor::Rearm(int fd, std::uint64_t id) {
  epoll_event event{};
  event.events = EPOLLIN | EPOLLONESHOT;
  event.data.u64 = id;
  ::epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &event);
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
  std::lock_guard<std::mutex> guard(lock_);
  TimerId id = ++lastId_;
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
  // The thread that runs timers now sets the descriptor as it ends.
  if (dues_.front().id == id && !timersRunning_) SetTimer();
  return id;
}

void Reactor::Cancel(TimerId timer) {
  std::unique_lock<std::mutex> lock(lock_);
  // The descriptor may still fire for it: the timers due are looked at, and it is set again.
  timers_.erase(timer);
  WaitUntilIdle(lock, timer);
}

bool Reactor::RunsElsewhere(std::uint64_t id) const {
  auto found = running_.find(id);
  return found != running_.end() && found->second != std::this_thread::get_id();
}

void Reactor::WaitUntilIdle(std::unique_lock<std::mutex>& lock, std::uint64_t id) {
  idle_.wait(lock, [this, id] { return !RunsElsewhere(id); });
}

const Reactor::Timer* Reactor::FirstDue() {
  while (!dues_.empty() && timers_.count(dues_.front().id) == 0) {
    std::pop_heap(dues_.begin(), dues_.end(), std::greater<Timer>());
    dues_.pop_back();
  }
  return dues_.empty() ? nullptr : &dues_.front();
}

void Reactor::SetTimer() {
  itimerspec when{};
  if (const Timer* first = FirstDue()) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(first->due.time_since_epoch()).count();
    // Zero would disarm it; a due long past fires at once all the same.
    ns = std::max<long long>(ns, 1);
    when.it_value.tv_sec = static_cast<time_t>(ns / 1000000000);
    when.it_value.tv_nsec = static_cast<long>(ns % 1000000000);
  }
  ::timerfd_settime(timer_, TFD_TIMER_ABSTIME, &when, nullptr);
}

void Reactor::Poke() {
  std::uint64_t one = 1;
  // Full only past 2^64 - 2 pokes untaken.
  (void)!::write(poke_, &one, sizeof one);
}

Reactor::Polled Reactor::Poll(int timeoutMs) {
  epoll_event event;
  int count = ::epoll_wait(epoll_, &event, 1, timeoutMs);
  if (count <= 0) return count == 0 ? Polled::TimedOut : Polled::Nothing;
  switch (event.data.u64) {
    case kPokeId: {
      // One count per poke; another thread takes the next as the descriptor is armed again.
      std::uint64_t taken = 0;
      bool poked = ::read(poke_, &taken, sizeof taken) == sizeof taken;
      Rearm(poke_, kPokeId);
      return poked ? Polled::Poked : Polled::Nothing;
    }
    case kTimerId:
      RunDueTimers();
      return Polled::Ran;
    default:
      RunWatch(event.data.u64, event.events);
      return Polled::Ran;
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
    running_.emplace(id, std::this_thread::get_id());
  }
  watch->onEvent_(events);
  // Whatever the callback holds goes before Remove can return, if this is the last owner.
  watch.reset();
  {
    std::lock_guard<std::mutex> guard(lock_);
    running_.erase(id);
  }
  idle_.notify_all();
}

void Reactor::RunDueTimers() {
  std::unique_lock<std::mutex> lock(lock_);
  // The descriptor is quiet until armed again below: one thread runs timers at a time.
  timersRunning_ = true;
  for (;;) {
    const Timer* first = FirstDue();
    if (first == nullptr || first->due > Clock::now()) break;
    TimerId id = first->id;
    std::pop_heap(dues_.begin(), dues_.end(), std::greater<Timer>());
    dues_.pop_back();
    auto found = timers_.find(id);
    std::function<void()> onDue = std::move(found->second);
    timers_.erase(found);
    running_.emplace(id, std::this_thread::get_id());
    lock.unlock();
    onDue();
    // Whatever it holds goes before its Cancel can return.
    onDue = nullptr;
    lock.lock();
    running_.erase(id);
    idle_.notify_all();
  }
  // Setting the descriptor clears what it has counted.
  SetTimer();
  timersRunning_ = false;
  lock.unlock();
  Rearm(timer_, kTimerId);
}

}  // namespace zam::proglibs::ipc2
