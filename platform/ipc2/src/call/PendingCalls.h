#ifndef IPC2_SRC_PENDINGCALLS_H
#define IPC2_SRC_PENDINGCALLS_H

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Frame.h"

namespace zam::proglibs::ipc2 {

// PendingCalls: a call engine's calls that wait for their reply (a waiter each), their ids and
// the ids of posted requests, and which of the waiters sleep, so that one of them can be woken
// to take the reader role when it is free. A waiter also holds the peer's requests of its call
// chain (see CallChain) until its caller serves them.
// Threads: every member is called under the engine's lock (CallEngine::lock_), which guards what
// is here; a waiter's own lock covers what its caller waits for (see Waiter).
// Lifetime: a member of its engine. A waiter is shared by its caller's thread and this list, so
// that the thread that takes it out to wake it can let go of both locks first and still notify a
// live object; a call that gives up takes its waiter out itself, and a late reply then finds none.
class PendingCalls {
 public:
  // Call ids with this bit are those of requests that nobody waits for (posted); those of calls
  // stay below it, so that a late answer to a posted request never meets a call.
  static constexpr std::uint32_t kPostedCall = 0x80000000u;

  // A call that waits for its reply. What the caller waits for (done, chained, recheck) changes
  // under both the engine's lock and the waiter's own lock, so that a caller woken with its reply
  // returns without taking the engine's lock at all; sleeping is the engine's lock's alone.
  struct Waiter {
    std::uint32_t callId = 0;
    bool sleeping = false;  // waits for its reply or the role, and may be promoted
    std::mutex lock;
    std::condition_variable wake;
    bool done = false;     // the answer is here, and the call is out of the list
    bool recheck = false;  // look at the channel again: the role is free, or it closed
    bool failed = false;   // answered by an Error or Declined frame
    bool reported = false;  // Declined: the peer has reported the failure
    bool inCall = false;    // a thread's own waiter, which a call of that thread uses (its thread's only)
    std::shared_ptr<ByteStream> reply;
    std::string error;
    // Requests of the peer that are part of this call, first first: mostly none, so a vector,
    // which holds no memory while empty.
    std::vector<Frame> chained;
  };

  // The waiter of one call of the calling thread, on the call's stack for the call's length,
  // ready for it: the thread's own, when no call of the thread uses it and nobody else holds it
  // any more (a reader that notified it lets go right after), else a new one (a call nested in a
  // serve of this thread, whose outer call's waiter is still in use). So a call makes no waiter,
  // with its lock and condition, of its own, nor takes a count of the thread's: the thread's
  // reference keeps it.
  class ThreadWaiter {
   public:
    ThreadWaiter();
    ~ThreadWaiter();
    ThreadWaiter(const ThreadWaiter&) = delete;
    ThreadWaiter& operator=(const ThreadWaiter&) = delete;

    // The reference that the list copies (Add).
    const std::shared_ptr<Waiter>& Shared() const { return *shared_; }
    Waiter& operator*() const { return **shared_; }
    Waiter* operator->() const { return shared_->get(); }

   private:
    std::shared_ptr<Waiter> own_;  // a new waiter, when the thread's was in use
    const std::shared_ptr<Waiter>* shared_;
  };
  // Gives waiter a call id that no waiting call has, and lists it.
  void Add(const std::shared_ptr<Waiter>& waiter);
  // The id of a request that nobody waits for, wrapping below kPostedCall's bit.
  std::uint32_t NewPostId() { return kPostedCall | nextPostId_++; }
  // The waiter of callId, or null.
  std::shared_ptr<Waiter>* Find(std::uint32_t callId) {
    for (std::shared_ptr<Waiter>& entry : waiters_) {
      if (entry->callId == callId) return &entry;
    }
    return nullptr;
  }
  void Erase(std::shared_ptr<Waiter>* entry) {
    // Order does not matter: the last one takes its place.
    if (entry != &waiters_.back()) *entry = std::move(waiters_.back());
    waiters_.pop_back();
  }
  // Takes the call that reply (a Reply, Error or Declined frame) answers out of the list and
  // gives it the answer; returns it to notify, or null when the call has given up. reader: the
  // waiter of the thread that read the reply, which waits on nothing meanwhile, so that its own
  // answer needs no lock of its own.
  std::shared_ptr<Waiter> Answer(Frame&& reply, const Waiter* reader = nullptr);
  // Answer, by the caller of waiter itself, which has read reply, its call's answer: nobody
  // is to be notified, and no reference of the waiter is handed back.
  void AnswerOwn(Frame&& reply, Waiter& waiter);
  // The waiter goes to sleep on its own lock, and may be promoted meanwhile.
  void Sleeps(Waiter& waiter) {
    waiter.sleeping = true;
    ++sleeping_;
  }
  // The waiter is woken, or no longer sleeps (it may be promoted no more).
  void Rouse(Waiter& waiter) {
    if (waiter.sleeping) {
      waiter.sleeping = false;
      --sleeping_;
    }
  }
  // A sleeping waiter, roused and told to look at the channel again (the role is free), to
  // notify once the engine's lock is let go; null when none sleeps.
  std::shared_ptr<Waiter> Promote() { return sleeping_ == 0 ? nullptr : PromoteOne(); }
  // The engine has closed: every waiter is told to look again, and notified.
  void WakeAll();

 private:
  std::uint32_t NewCallId();
  // What Answer gives the waiter, under its own lock unless the reader is its caller.
  static void Give(Waiter& waiter, Frame&& reply);
  // Promote, with a waiter asleep.
  std::shared_ptr<Waiter> PromoteOne();

  // This end's calls that wait, a few per lane: a vector to search costs less than a node each.
  std::vector<std::shared_ptr<Waiter>> waiters_;
  unsigned int sleeping_ = 0;
  std::uint32_t nextCallId_ = 1;
  std::uint32_t nextPostId_ = 0;  // below kPostedCall's bit, wrapping
};

}  // namespace zam::proglibs::ipc2

#endif  // IPC2_SRC_PENDINGCALLS_H
