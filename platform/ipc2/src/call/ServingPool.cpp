#include "ServingPool.h"

#include <algorithm>
#include <system_error>
#include <thread>
#include <utility>

#include "HeapEbb.h"
#include "TransportSettings.h"

namespace zam::proglibs::ipc2 {

namespace {

// Initial-exec, as the library's other thread storage: each turn and each wanted turn reads
// these, and the general model would find them through a call each time.
__attribute__((tls_model("initial-exec"))) thread_local ServingPool* currentPool = nullptr;
// A polling thread runs a reactor's callback: the first turn that it asks for is this thread's.
__attribute__((tls_model("initial-exec"))) thread_local bool mayClaim = false;
__attribute__((tls_model("initial-exec"))) thread_local bool claimed = false;

unsigned int ThreadsOf(const ServingPool::Settings& settings) {
  // At least kFewestThreads: requests of one client may wait for each other (an implementation
  // that gathers them), and on a machine of few cores a bound of its cores would hold them apart.
  return settings.threads > 0 ? settings.threads
                              : std::max(TransportSettings::Cores() + 4, ServingPool::kFewestThreads);
}

unsigned int HardCapOf(const ServingPool::Settings& settings) {
  unsigned int threads = ThreadsOf(settings);
  return std::max(settings.hardCap > 0 ? settings.hardCap : std::max(4 * threads, threads + 64), threads);
}

int PollTimeoutMs(std::chrono::milliseconds idleTime) {
  return static_cast<int>(std::clamp<long long>(idleTime.count(), 0, 1 << 30));
}

}  // namespace

ServingPool::ServingPool(Settings settings, Reactor& reactor)
    : threads_(ThreadsOf(settings)),
      hardCap_(HardCapOf(settings)),
      idleTime_(settings.idleTime),
      clock_(std::move(settings.clock)),
      reactor_(reactor) {
  std::lock_guard<std::mutex> guard(lock_);
  // The reactor's news need a thread from the start.
  if (!StartThread()) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
}

ServingPool::~ServingPool() {
  std::deque<std::shared_ptr<Member>> dropped;
  std::unique_lock<std::mutex> lock(lock_);
  stopping_ = true;
  dropped.swap(queue_);
  InterruptParked();
  NoteWaiting();
  // Each polling thread takes one poke, and every thread sees stopping_ before it polls again.
  for (unsigned int i = poked_; i < polling_; ++i) reactor_.Poke();
  poked_ = std::max(poked_, polling_);
  ended_.wait(lock, [this] { return alive_ == 0; });
  Reactor::TimerId tick = tick_;
  tick_ = 0;
  lock.unlock();
  // Its run, if under way, ends before this returns; it finds no turn.
  if (tick != 0 && clock_) {
    clock_->Cancel(tick);
  } else if (tick != 0) {
    reactor_.Cancel(tick);
  }
}

void ServingPool::ScheduleTick() {
  if (tick_ != 0 || stopping_) return;
  auto due = NowOn(clock_.get()) + kLasting;
  tick_ = clock_ ? clock_->At(due, [this] { Tick(); }) : reactor_.At(due, [this] { Tick(); });
}

void ServingPool::Tick() {
  std::vector<std::shared_ptr<Member>> lasting;
  {
    std::lock_guard<std::mutex> guard(lock_);
    tick_ = 0;
    bool running = false;
    for (TurnSlot* slot : turns_) {
      if (!slot->member) continue;
      running = true;
      // The same turn as at the last tick: it has run one tick at least.
      if (slot->serial == slot->seen) lasting.push_back(slot->member);
      slot->seen = slot->serial;
    }
    if (running) ScheduleTick();
  }
  for (const std::shared_ptr<Member>& member : lasting) member->Lasting();
}

ServingPool& ServingPool::Process(const Settings& settings) {
  // Never destroyed: its threads may be serving as the process exits.
  static ServingPool* const pool = new ServingPool(settings, Reactor::Process());
  return *pool;
}

bool ServingPool::Want(const std::shared_ptr<Member>& member) {
  std::lock_guard<std::mutex> guard(lock_);
  ++member->wanted_;
  // Its own parked turn takes the work sooner than another thread would.
  if (member->parkState_.load() != Member::kNotListed && Unlist(*member) == Member::kParked) member->Interrupt();
  if (mayClaim && currentPool == this) {
    // This thread goes to the queue as soon as the callback returns.
    mayClaim = false;
    claimed = true;
    ++claimed_;
  }
  Requeue(member);
  return StartIfNeeded();
}

void ServingPool::Share(const std::shared_ptr<Member>& member, std::shared_ptr<Seats> seats) {
  std::lock_guard<std::mutex> guard(lock_);
  if (member->seats_) return;
  seats->running_ += member->running_;
  member->seats_ = std::move(seats);
}

void ServingPool::Requeue(const std::shared_ptr<Member>& member) {
  if (member->wanted_ == 0 || member->running_ >= member->most_ || member->queued_ || member->held_ || stopping_) {
    return;
  }
  if (Seats* seats = member->seats_.get(); seats != nullptr && seats->running_ >= SeatsOf(*seats)) {
    member->held_ = true;
    seats->held_.push_back(member);
    return;
  }
  member->queued_ = true;
  queue_.push_back(member);
}

void ServingPool::Vacate(Member& member) {
  --member.running_;
  Seats* seats = member.seats_.get();
  if (seats == nullptr) return;
  --seats->running_;
  if (seats->held_.empty()) return;
  std::shared_ptr<Member> held = std::move(seats->held_.front());
  seats->held_.pop_front();
  held->held_ = false;
  Requeue(held);
}

void ServingPool::NoteWaiting() {
  const bool waiting = queue_.size() > OnTheirWay();
  if (waiting_.load(std::memory_order_relaxed) != waiting) waiting_.store(waiting, std::memory_order_relaxed);
  // A parked turn holds a thread that a waiting member can have.
  if (waiting) InterruptParked();
}

void ServingPool::InterruptParked() {
  // Each goes off the list before it hears: a turn that parks again after this takes the lock.
  // One listed between its parks is not parked: it has nothing to hear.
  for (Member* member : parked_) {
    if (member->parkState_.exchange(Member::kNotListed) == Member::kParked) member->Interrupt();
  }
  parked_.clear();
}

ServingPool::Member::ParkState ServingPool::Unlist(Member& member) {
  const Member::ParkState was = member.parkState_.exchange(Member::kNotListed);
  if (auto found = std::find(parked_.begin(), parked_.end(), &member); found != parked_.end()) parked_.erase(found);
  return was;
}

bool ServingPool::Park(Member& member) {
  // Still listed since its last park: nothing that would refuse the park, or want its thread,
  // has happened since (each takes it off the list, under the lock), but for members that
  // wait now, whom the pool may not have seen yet.
  Member::ParkState stale = Member::kStale;
  if (!waiting_.load(std::memory_order_relaxed) && member.parkState_.compare_exchange_strong(stale, Member::kParked)) {
    return true;
  }
  std::lock_guard<std::mutex> guard(lock_);
  if (waiting_.load(std::memory_order_relaxed) || stopping_ || member.wanted_ > 0) return false;
  // The reactor's news need a thread that polls, or one on its way, beside the parked ones.
  StartIfNeeded();
  if (polling_ <= poked_ && starting_ == 0) return false;
  if (member.parkState_.load() == Member::kNotListed) parked_.push_back(&member);
  member.parkState_.store(Member::kParked);
  return true;
}

void ServingPool::Unpark(Member& member) {
  // Interrupted (taken off the list) meanwhile, or listed on for the turn's next park.
  Member::ParkState parked = Member::kParked;
  member.parkState_.compare_exchange_strong(parked, Member::kStale);
}

bool ServingPool::StartIfNeeded(bool pollerWanted) {
  bool started = true;
  // Each member in the queue is a turn that can start now; the threads on their way take one
  // each, a polling thread is poked for the next, and one is started when none polls.
  while (!stopping_ && queue_.size() > OnTheirWay()) {
    if (polling_ > poked_) {
      ++poked_;
      reactor_.Poke();
      continue;
    }
    if (alive_ - blocked_ >= threads_ || alive_ >= hardCap_) break;
    if (!StartThread()) {
      // The threads there are take the turn in time; without one it waits for the next Want.
      started = alive_ > 0;
      break;
    }
  }
  // One thread polls, or is on its way to, while the others serve; one that sleeps parked
  // polls instead when no other may start. Without a new one (no memory for its stack) the
  // threads there are still take the turns, later.
  if (pollerWanted && !stopping_ && polling_ <= poked_ && starting_ == 0) {
    if (alive_ - blocked_ < threads_ && alive_ < hardCap_) {
      if (!StartThread()) {
        if (alive_ == 0) started = false;
        InterruptParked();
      }
    } else {
      InterruptParked();
    }
  }
  NoteWaiting();
  return started;
}

bool ServingPool::StartThread() {
  ++alive_;
  ++starting_;
  try {
    std::thread([this] {
      HeapEbb::Threads().Rose();
      Main();
      HeapEbb::Threads().Fell();
    }).detach();
  } catch (const std::system_error&) {
    --alive_;
    --starting_;
    return false;
  }
  return true;
}

void ServingPool::Main() {
  currentPool = this;
  std::unique_lock<std::mutex> lock(lock_);
  --starting_;
  NoteWaiting();
  TurnSlot slot;
  turns_.push_back(&slot);
  bool surplus = false;  // ends beyond the bound with turns queued: the others take them
  for (;;) {
    // Beyond the bound since calls that left it returned (a greeting, a call to a peer): this
    // thread takes no more turns, so that no more than the bound serve at once; the threads
    // within it take the queue as they come back.
    if (!queue_.empty() && !stopping_ && alive_ - blocked_ > threads_) {
      surplus = true;
      break;
    }
    if (!queue_.empty()) {
      std::shared_ptr<Member> member = std::move(queue_.front());
      queue_.pop_front();
      member->queued_ = false;
      if (Seats* seats = member->seats_.get(); seats != nullptr && seats->running_ >= SeatsOf(*seats)) {
        // Its seats filled while it waited: it waits for one of them.
        Requeue(member);
        NoteWaiting();
        continue;
      }
      --member->wanted_;
      ++member->running_;
      if (member->seats_) ++member->seats_->running_;
      // Behind the others when it wants more; another thread for what waits.
      Requeue(member);
      StartIfNeeded();
      slot.member = member;
      // A new turn: the next tick sees it begun, and the one after that tells if it lasts.
      slot.seen = ++slot.serial - 1;
      ScheduleTick();
      lock.unlock();
      member->Turn();
      lock.lock();
      slot.member.reset();
      // A turn that parked leaves its member listed (Park); none may be once its last turn ends,
      // as the member may go. Another turn of it that parks now keeps it listed.
      Member::ParkState stale = Member::kStale;
      if (member->parkState_.load() == Member::kStale &&
          member->parkState_.compare_exchange_strong(stale, Member::kNotListed)) {
        Unlist(*member);
      }
      Vacate(*member);
      Requeue(member);
      // This thread polls next, or takes the next turn (and then sees to the polling).
      StartIfNeeded(false);
      // Possibly the member's last owner: its end may want this lock.
      lock.unlock();
      member.reset();
      lock.lock();
      continue;
    }
    // Beyond the bound since a blocked call returned (another polls), or stopped.
    if (stopping_ || (alive_ - blocked_ > threads_ && polling_ > 0)) break;
    ++polling_;
    NoteWaiting();
    lock.unlock();
    mayClaim = true;
    Reactor::Polled polled = reactor_.Poll(PollTimeoutMs(idleTime_));
    mayClaim = false;
    lock.lock();
    --polling_;
    if (polled == Reactor::Polled::Poked) --poked_;
    if (claimed) {
      claimed = false;
      --claimed_;
    }
    // Idle that long, and another thread polls: this one is not needed.
    if (polled == Reactor::Polled::TimedOut && queue_.empty() && polling_ > 0) break;
  }
  turns_.erase(std::find(turns_.begin(), turns_.end(), &slot));
  --alive_;
  // A thread that polls takes what is queued, when one does.
  if (surplus) StartIfNeeded(false);
  currentPool = nullptr;
  ended_.notify_all();
}

ServingPool::Blocking::Blocking() : pool_(currentPool) {
  if (pool_ == nullptr) return;
  std::lock_guard<std::mutex> guard(pool_->lock_);
  ++pool_->blocked_;
  pool_->StartIfNeeded();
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
  return polling_;
}

}  // namespace zam::proglibs::ipc2
