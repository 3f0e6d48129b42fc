#ifndef IPC2_SRC_SERVINGPOOL_H
#define IPC2_SRC_SERVINGPOOL_H

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "EngineClock.h"
#include "Reactor.h"

namespace zam::proglibs::ipc2 {

// ServingPool: the process's serving threads, shared by every call engine (Process), so that
// the threads a server runs depend on the work it has, not on the clients it holds. Its idle
// threads are the ones that poll the process's reactor: news of a connection wakes one of them,
// which runs the reactor's callback and then the turn that the callback asked for, itself.
//
// Turns: an engine is a Member, which asks for turns (Want) as work comes: one request to
// serve, or a channel with news to read. A turn is one call of Member::Turn on a pool thread;
// a member asks once per piece of work, and a turn that finds the work gone (taken by another
// thread meanwhile) returns at once. The members that want turns wait in one queue, first come
// first served, each at most once in it: a member whose turn starts goes to the back if it wants
// more. So a member that floods takes one turn in the round of every other one that waits, and
// delays another member's turn by at most one turn of its own beyond the one under way.
//
// Bounds: at most `most` turns of one member run at once (its seats), and members that share
// Seats (the lanes of one connection) at most Seats' `most` together, and never every thread
// of the bound: so that one connection cannot take every thread. Threads start as turns wait and none is free, and so that one
// thread polls the reactor while the others serve, up to the pool's bound (Settings::threads);
// a thread ends after idleTime without news, unless it is the last to poll. A turn may block on
// a peer: a server's implementation that calls its client and waits for the answer (Blocking,
// around the wait). Such a thread does not count against the bound, so that the pool starts
// another for the turns that wait and for the reactor, up to the hard cap (Settings::hardCap) of
// threads in all. When every thread is blocked and the cap is reached, the turns that wait (and
// the reactor's news) wait for a blocked call to return; a member's blocked turns still fill its
// seats, so one connection blocks at most `most` threads. The threads beyond the bound end as
// soon as they find no turn.
//
// Parked: a turn may sleep a little on its member's own news (a shared-memory lane's next
// request: Park, around the sleep), keeping its thread within the bound, so that news that
// come then reach it with one wake rather than the reactor's and a hand-off. The pool ends
// the sleep (Member::Interrupt) as soon as a member waits for a thread, the parked member wants
// a turn, no thread polls the reactor and none may start, or the pool stops: a parked thread
// never keeps a turn or the reactor's news waiting.
//
// Threads: every member may be called from any thread. The pool's lock is never held across a
// turn or a poll; a turn may call Want (for its own member too), Blocking and Park.
//
// Lifetime: the queue keeps a member alive while it waits, and a turn while it runs. The
// process's pool is made at first use, polls the process's reactor and lives until the process
// exits; one made by hand (tests) polls the reactor it is given, which must outlive it, and waits,
// as it is destroyed, for the turns under way and drops those that wait.
class ServingPool {
 public:
  // How long a turn runs before its member hears of it (Member::Lasting), at most twice that.
  static constexpr std::chrono::milliseconds kLasting{1};

  // The least bound of the default (threads 0).
  static constexpr unsigned int kFewestThreads = 16;

  struct Settings {
    unsigned int threads = 0;  // 0: the cores the process may run on, plus 4, at least kFewestThreads
    unsigned int hardCap = 0;  // 0: 4 times threads, at least threads + 64
    std::chrono::milliseconds idleTime{10000};
    // The time of the tick (kLasting), a test's clock (EngineClock); empty: the reactor's.
    std::shared_ptr<EngineClock> clock;
  };

  class Member;
  // Seats shared by members (Share): the turns of all of them that may run at once, at most
  // the pool's bound less one; 0: that many.
  class Seats {
   public:
    explicit Seats(unsigned int most = 0) : most_(most) {}
    Seats(const Seats&) = delete;
    Seats& operator=(const Seats&) = delete;

   private:
    friend class ServingPool;
    const unsigned int most_;
    // Under the pool's lock:
    unsigned int running_ = 0;
    std::deque<std::shared_ptr<Member>> held_;  // members that want a turn these seats hold back
  };

  class Member {
   public:
    explicit Member(unsigned int most) : most_(most == 0 ? 1 : most) {}
    virtual ~Member() = default;
    Member(const Member&) = delete;
    Member& operator=(const Member&) = delete;

    // One turn, on a pool thread, without any lock of the pool.
    virtual void Turn() = 0;
    // A turn of this member has run a while (kLasting at least): it may want its channel
    // watched meanwhile. On a polling thread, without any lock of the pool; quick.
    virtual void Lasting() {}
    // Ends at once the sleep of this member's turn that Park let sleep. Under the pool's lock,
    // from any thread: quick, and takes no lock of the member.
    virtual void Interrupt() {}

   private:
    friend class ServingPool;
    const unsigned int most_;
    // Under the pool's lock:
    unsigned int wanted_ = 0;   // turns asked for and not started
    unsigned int running_ = 0;  // turns under way
    bool queued_ = false;
    bool held_ = false;  // in its seats' held_
    std::shared_ptr<Seats> seats_;
    // In the pool's parked_: kNotListed, else a turn of it parks (kParked) or has parked during
    // its turn and does not now (kStale). Listed and taken off under the pool's lock; between
    // them the parking turn moves it from kParked to kStale and back without the lock.
    enum ParkState : unsigned char { kNotListed, kParked, kStale };
    std::atomic<ParkState> parkState_{kNotListed};
  };

  // Around a wait of a turn that may last (a call to the peer): the thread leaves the bound
  // while it waits. Does nothing on a thread that is not the pool's.
  class Blocking {
   public:
    Blocking();
    ~Blocking();
    Blocking(const Blocking&) = delete;
    Blocking& operator=(const Blocking&) = delete;

   private:
    ServingPool* pool_;
  };

  // Starts the first thread, which polls reactor; throws std::system_error without one.
  ServingPool(Settings settings, Reactor& reactor);
  ~ServingPool();
  ServingPool(const ServingPool&) = delete;
  ServingPool& operator=(const ServingPool&) = delete;

  // The process's pool, on the process's reactor; settings count at the first call only.
  static ServingPool& Process(const Settings& settings);

  // From now on member's turns take seats too (its turns under way already count).
  void Share(const std::shared_ptr<Member>& member, std::shared_ptr<Seats> seats);

  // Asks for one more turn of member. False when no thread is there for it and none could be
  // started (the system gives no more): the turn waits for a thread all the same.
  bool Want(const std::shared_ptr<Member>& member);

  // Around a short sleep of a turn of member, on that turn's thread, for member's own news:
  // false when members wait for a thread already, member wants a turn, the pool stops, or no
  // other thread would poll the reactor meanwhile (the turn then does not sleep); after true,
  // the pool calls member.Interrupt once any of those happens, until Unpark.
  // A turn that parks again and again (a lane's requests, one after the other) takes the pool's
  // lock for its first park only: the member stays listed (kStale) until its turn ends or the
  // pool interrupts it, and parks again, or unparks, with one change of its own state, so that
  // the requests of many lanes do not meet on the lock of the process's pool. An interrupt
  // that finds it stale is for nothing: the turn looks again, under the lock, at its next park.
  bool Park(Member& member);
  void Unpark(Member& member);

  // Members wait for a thread: a turn that could go on (a spin) gives its thread up instead.
  // Without the pool's lock, which every turn and every wanted turn takes: as of the last change.
  bool Waiting() const;
  // For tests and benchmarks: threads alive, and those polling the reactor.
  unsigned int Threads() const;
  unsigned int IdleThreads() const;

 private:
  void Main();
  // Under lock_: pokes or starts threads for the waiting turns and, when pollerWanted, one to
  // poll the reactor if none does, as the bounds allow (else a parked turn is interrupted to
  // poll); false when a thread was wanted and the system gave none.
  bool StartIfNeeded(bool pollerWanted = true);
  // Under lock_: starts one thread; false when the system gives none.
  bool StartThread();
  // Under lock_, after the queue or the threads on their way changed: what Waiting says; the
  // parked turns are interrupted when members wait.
  void NoteWaiting();
  // Under lock_: every parked turn is interrupted, once.
  void InterruptParked();
  // Under lock_: member, listed in parked_, is taken off it; what it was (kParked: its turn
  // sleeps, and is to be interrupted).
  Member::ParkState Unlist(Member& member);
  // Under lock_: queues member at the back when it wants a turn and has a free seat (else
  // its shared seats hold it until one is free).
  void Requeue(const std::shared_ptr<Member>& member);
  // Under lock_: a turn of member has ended; a member its shared seats held goes to the queue.
  void Vacate(Member& member);
  // Under lock_: the turns that shared seats of most let run at once.
  unsigned int SeatsOf(const Seats& seats) const {
    unsigned int most = std::max(threads_, 2u) - 1;
    return seats.most_ == 0 ? most : std::min(seats.most_, most);
  }
  // A thread's turn under way, on the thread's stack, listed in turns_ while the thread lives.
  struct TurnSlot {
    std::shared_ptr<Member> member;  // empty between turns
    std::uint64_t serial = 0;        // counts the turns begun
    std::uint64_t seen = 0;          // serial at the last tick
  };
  // On a polling thread: tells the members whose turn has run since the last tick, and ticks
  // again while turns run.
  void Tick();
  // Under lock_: a tick is due while a turn runs.
  void ScheduleTick();
  // Under lock_: threads on their way to the queue (poked, starting, or back from a callback
  // that asked for a turn). A poke counts while a thread polls to take it: one that was left
  // as its poller took an event instead is taken by the next to poll, at once.
  unsigned int OnTheirWay() const { return std::min(poked_, polling_) + starting_ + claimed_; }

  const unsigned int threads_;
  const unsigned int hardCap_;
  const std::chrono::milliseconds idleTime_;
  const std::shared_ptr<EngineClock> clock_;
  Reactor& reactor_;

  mutable std::mutex lock_;
  std::condition_variable ended_;  // a thread has ended
  std::deque<std::shared_ptr<Member>> queue_;
  unsigned int alive_ = 0;
  unsigned int polling_ = 0;   // threads in the reactor's Poll
  unsigned int poked_ = 0;     // pokes of the reactor not yet taken by a polling thread
  unsigned int starting_ = 0;  // threads started that have not looked at the queue yet
  unsigned int claimed_ = 0;   // polling threads whose callback asked for a turn, on their way to it
  unsigned int blocked_ = 0;   // in a Blocking wait
  // A member in the queue has no thread on its way. Every serving turn reads it between its
  // requests: on a line of its own, apart from the lock and the counts that every change of
  // the pool writes, and written only when it changes.
  alignas(64) std::atomic<bool> waiting_{false};
  alignas(64) std::vector<TurnSlot*> turns_;
  std::vector<Member*> parked_;  // turns in a sleep that Park let start, not interrupted yet
  Reactor::TimerId tick_ = 0;  // the tick due, 0 for none
  bool stopping_ = false;
};

}  // namespace zam::proglibs::ipc2

#endif  // IPC2_SRC_SERVINGPOOL_H
