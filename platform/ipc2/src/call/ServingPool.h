#ifndef IPC2_SRC_SERVINGPOOL_H
#define IPC2_SRC_SERVINGPOOL_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace zam::proglibs::ipc2 {

// ServingPool: the process's serving threads, shared by every call engine (Process), so that
// the threads a server runs depend on the work it has, not on the clients it holds.
//
// Turns: an engine is a Member, which asks for turns (Want) as work comes: one request to
// serve, or a channel with news to read. A turn is one call of Member::Turn on a pool thread;
// a member asks once per piece of work, and a turn that finds the work gone (taken by another
// thread meanwhile) returns at once. The members that want turns wait in one queue, first come
// first served, each at most once in it: a member whose turn starts goes to the back if it wants
// more. So a member that floods takes one turn in the round of every other one that waits, and
// delays another member's turn by at most one turn of its own beyond the one under way.
//
// Bounds: at most `most` turns of one member run at once (its seats), so that one connection
// cannot take every thread. Threads start as turns wait and none is free, up to the pool's
// bound (Settings::threads), and end after idleTime without a turn (the thread idle last
// takes the next turn). A turn may block on a peer:
// a server's implementation that calls its client and waits for the answer (Blocking, around
// the wait). Such a thread does not count against the bound, so that the pool starts another
// for the turns that wait, up to the hard cap (Settings::hardCap) of threads in all. When every
// thread is blocked and the cap is reached, the turns that wait run as blocked calls return; a
// member's blocked turns still fill its seats, so one connection blocks at most `most` threads.
// The threads beyond the bound end as soon as they find no turn.
//
// Threads: every member may be called from any thread. The pool's lock is never held across a
// turn; a turn may call Want (for its own member too) and Blocking.
//
// Lifetime: the queue keeps a member alive while it waits, and a turn while it runs. The
// process's pool is made at first use and lives until the process exits; one made by hand
// (tests) waits, as it is destroyed, for the turns under way and drops those that wait.
class ServingPool {
 public:
  struct Settings {
    unsigned int threads = 0;  // 0: the cores the process may run on, plus 4
    unsigned int hardCap = 0;  // 0: 4 times threads, at least threads + 64
    std::chrono::milliseconds idleTime{10000};
  };

  class Member {
   public:
    explicit Member(unsigned int most) : most_(most == 0 ? 1 : most) {}
    virtual ~Member() = default;
    Member(const Member&) = delete;
    Member& operator=(const Member&) = delete;

    // One turn, on a pool thread, without any lock of the pool.
    virtual void Turn() = 0;
    // Ends at once the wait of this member's turn that Park let wait. Under the pool's lock,
    // from any thread: quick, and takes no lock of the member.
    virtual void Interrupt() {}

   private:
    friend class ServingPool;
    const unsigned int most_;
    // Under the pool's lock:
    unsigned int wanted_ = 0;   // turns asked for and not started
    unsigned int running_ = 0;  // turns under way
    bool queued_ = false;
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

  explicit ServingPool(Settings settings);
  ~ServingPool();
  ServingPool(const ServingPool&) = delete;
  ServingPool& operator=(const ServingPool&) = delete;

  // The process's pool; settings count at the first call only.
  static ServingPool& Process(const Settings& settings);

  // Asks for one more turn of member. False when no thread is there for it and none could be
  // started (the system gives no more): the turn waits for a thread all the same.
  bool Want(const std::shared_ptr<Member>& member);

  // Members wait for a thread: a turn that could go on (a spin) gives its thread up instead.
  // Without the pool's lock, which every turn and every wanted turn takes: as of the last change.
  bool Waiting() const;
  // Around a short wait of member's turn for news of its own (the turn's thread stays within
  // the bound): Park is false when members wait for a thread already, or member wants a turn
  // that its full seats hold back; after it, the pool calls member.Interrupt as soon as either
  // happens, until Unpark.
  bool Park(Member& member);
  void Unpark(Member& member);
  // For tests and benchmarks: threads alive, and those waiting for a turn.
  unsigned int Threads() const;
  unsigned int IdleThreads() const;

 private:
  void Main();
  // Under lock_: starts a thread for a waiting turn when none is free and the bounds allow.
  bool StartIfNeeded(std::unique_lock<std::mutex>& lock);
  bool StartThreads(std::unique_lock<std::mutex>& lock);
  // Under lock_, after the queue, woken_ or starting_ changed: what Waiting says.
  void NoteWaiting();
  // Under lock_: queues member at the back when it wants a turn and has a free seat.
  void Requeue(const std::shared_ptr<Member>& member);
  // Under lock_: ends the wait of every parked turn.
  void InterruptParked();
  // Under lock_: takes member out of parked_; false when it was not there.
  bool Unparked(Member& member);

  const unsigned int threads_;
  const unsigned int hardCap_;
  const std::chrono::milliseconds idleTime_;

  mutable std::mutex lock_;
  // A thread waiting for a turn, on its own stack. The one idle last is woken first, so that
  // the threads a quieter time does not need stay idle and end.
  struct IdleThread {
    std::condition_variable wake;
    bool woken = false;
  };
  std::condition_variable ended_;  // a thread has ended
  std::deque<std::shared_ptr<Member>> queue_;
  unsigned int alive_ = 0;
  std::vector<IdleThread*> idle_;
  unsigned int woken_ = 0;     // idle threads notified that have not looked at the queue yet
  unsigned int starting_ = 0;  // threads started that have not looked at the queue yet
  unsigned int blocked_ = 0;  // in a Blocking wait
  std::atomic<bool> waiting_{false};  // a member in the queue has no thread on its way
  std::vector<Member*> parked_;       // turns in a wait that Park let them start
  bool stopping_ = false;
};

}  // namespace zam::proglibs::ipc2

#endif  // IPC2_SRC_SERVINGPOOL_H
