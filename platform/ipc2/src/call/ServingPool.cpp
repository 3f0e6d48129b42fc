#include "ServingPool.h"

#include <algorithm>
#include <system_error>
#include <thread>

#include "ServingThreads.h"
#include "TransportSettings.h"

namespace zam::proglibs::ipc2 {

namespace {

thread_local ServingPool* currentPool = nullptr;

unsigned int ThreadsOf(const ServingPool::Settings& settings) {
  return settings.threads > 0 ? settings.threads : TransportSettings::Cores() + 4;
}

unsigned int HardCapOf(const ServingPool::Settings& settings) {
  unsigned int threads = ThreadsOf(settings);
  return std::max(settings.hardCap > 0 ? settings.hardCap : std::max(4 * threads, threads + 64), threads);
}

}  // namespace

ServingPool::ServingPool(Settings settings)
    : threads_(ThreadsOf(settings)), hardCap_(HardCapOf(settings)), idleTime_(settings.idleTime) {}

ServingPool::~ServingPool() {
  std::deque<std::shared_ptr<Member>> dropped;
  std::unique_lock<std::mutex> lock(lock_);
  stopping_ = true;
  dropped.swap(queue_);
  NoteWaiting();
  InterruptParked();
  for (IdleThread* idle : idle_) idle->wake.notify_one();
  ended_.wait(lock, [this] { return alive_ == 0; });
}

ServingPool& ServingPool::Process(const Settings& settings) {
  // Never destroyed: its threads may be serving as the process exits.
  static ServingPool* const pool = new ServingPool(settings);
  return *pool;
}

bool ServingPool::Want(const std::shared_ptr<Member>& member) {
  std::unique_lock<std::mutex> lock(lock_);
  ++member->wanted_;
  // With its seats full, the turn wanted waits for its own parked one.
  if (member->running_ >= member->most_ && Unparked(*member)) member->Interrupt();
  Requeue(member);
  return StartIfNeeded(lock);
}

void ServingPool::Requeue(const std::shared_ptr<Member>& member) {
  if (member->wanted_ == 0 || member->running_ >= member->most_ || member->queued_ || stopping_) return;
  member->queued_ = true;
  queue_.push_back(member);
}

bool ServingPool::StartIfNeeded(std::unique_lock<std::mutex>& lock) {
  bool started = StartThreads(lock);
  NoteWaiting();
  // A parked turn holds a thread that the waiting member can have.
  if (waiting_.load(std::memory_order_relaxed)) InterruptParked();
  return started;
}

void ServingPool::NoteWaiting() {
  waiting_.store(queue_.size() > woken_ + starting_, std::memory_order_relaxed);
}

void ServingPool::InterruptParked() {
  for (Member* member : parked_) member->Interrupt();
  parked_.clear();
}

bool ServingPool::Park(Member& member) {
  std::lock_guard<std::mutex> guard(lock_);
  if (waiting_.load(std::memory_order_relaxed) || stopping_ || (member.wanted_ > 0 && member.running_ >= member.most_)) return false;
  parked_.push_back(&member);
  return true;
}

void ServingPool::Unpark(Member& member) {
  std::lock_guard<std::mutex> guard(lock_);
  Unparked(member);
}

bool ServingPool::Unparked(Member& member) {
  auto found = std::find(parked_.begin(), parked_.end(), &member);
  if (found == parked_.end()) return false;
  parked_.erase(found);
  return true;
}

bool ServingPool::StartThreads(std::unique_lock<std::mutex>& lock) {
  // Each member in the queue is a turn that can start now; the threads woken or started and
  // not yet at the queue take one each.
  while (queue_.size() > woken_ + starting_) {
    if (!idle_.empty()) {
      // The thread idle last: the others stay idle, and end in time.
      IdleThread* idle = idle_.back();
      idle_.pop_back();
      idle->woken = true;
      ++woken_;
      idle->wake.notify_one();
      continue;
    }
    if (alive_ - blocked_ >= threads_ || alive_ >= hardCap_) return true;
    ++alive_;
    ++starting_;
    try {
      std::thread([this] {
        ServingThreads::Started();
        Main();
        ServingThreads::Ended();
      }).detach();
    } catch (const std::system_error&) {
      --alive_;
      --starting_;
      // The threads there are take the turn in time; without one it waits for the next Want.
      return alive_ > 0;
    }
  }
  (void)lock;
  return true;
}

void ServingPool::Main() {
  currentPool = this;
  std::unique_lock<std::mutex> lock(lock_);
  --starting_;
  NoteWaiting();
  for (;;) {
    if (!queue_.empty()) {
      std::shared_ptr<Member> member = std::move(queue_.front());
      queue_.pop_front();
      member->queued_ = false;
      --member->wanted_;
      ++member->running_;
      // Behind the others when it wants more; another thread for what waits.
      Requeue(member);
      StartIfNeeded(lock);
      lock.unlock();
      member->Turn();
      lock.lock();
      --member->running_;
      Requeue(member);
      StartIfNeeded(lock);
      // Possibly the member's last owner: its end may want this lock.
      lock.unlock();
      member.reset();
      lock.lock();
      continue;
    }
    // Beyond the bound since a blocked call returned, or stopped: nothing to wait for.
    if (stopping_ || alive_ - blocked_ > threads_) break;
    IdleThread me;
    idle_.push_back(&me);
    me.wake.wait_for(lock, idleTime_, [this, &me] { return me.woken || stopping_; });
    if (me.woken) {
      --woken_;
      NoteWaiting();
      continue;
    }
    idle_.erase(std::find(idle_.begin(), idle_.end(), &me));
    if (queue_.empty()) break;
  }
  --alive_;
  currentPool = nullptr;
  ended_.notify_all();
}

ServingPool::Blocking::Blocking() : pool_(currentPool) {
  if (pool_ == nullptr) return;
  std::unique_lock<std::mutex> lock(pool_->lock_);
  ++pool_->blocked_;
  pool_->StartIfNeeded(lock);
}

ServingPool::Blocking::~Blocking() {
  if (pool_ == nullptr) return;
  std::lock_guard<std::mutex> guard(pool_->lock_);
  --pool_->blocked_;
}

bool ServingPool::Waiting() const { return waiting_.load(std::memory_order_relaxed); }

unsigned int ServingPool::Threads() const {
  std::lock_guard<std::mutex> guard(lock_);
  return alive_;
}

unsigned int ServingPool::IdleThreads() const {
  std::lock_guard<std::mutex> guard(lock_);
  return static_cast<unsigned int>(idle_.size());
}

}  // namespace zam::proglibs::ipc2
