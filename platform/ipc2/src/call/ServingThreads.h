#ifndef IPC2_SRC_SERVINGTHREADS_H
#define IPC2_SRC_SERVINGTHREADS_H

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "Frame.h"

namespace zam::proglibs::ipc2 {

// ServingThreads: a call engine's serving pool: the peer's requests that wait for a serving
// thread, the threads themselves (how many, which are idle, which are on their way to look for
// work) and a flush owed to the channel; and the process's count of all serving threads.
//
// Requests: those that no caller of the engine waits for queue here, first first. Their bytes
// and those of the requests queued in a call's chain (PendingCalls::Waiter) count against one
// byte quota (queueLimit; 0: none), which always takes one request of any size. A request taken
// to be served (from the queue, or kept by the reader that read it) counts as serving until it is
// answered or put back, so that the engine tells its end only once the last is answered.
//
// Threads: at most `most`, each started by start (the engine's: it says what the thread runs,
// and calls Spawn) as needed and ending only once the engine has closed. A thread with nothing
// to do waits idle on a lock of its own (IdleThread), so that the thread that wakes it, which
// holds the engine's lock, does not make it queue for that lock at once. An idle thread is woken
// with a queued request (one thread at a time is on its way to them, and each that takes one
// wakes the next while some are left: Ensure), to look for work and watch (WakeToLook), or as the
// engine closes (WakeAllIdle). Only the thread that takes it out of the idle list wakes it.
//
// Locks: every member but the process's count is called under the engine's lock (CallEngine's
// lock_), which guards what is here; WaitIdle lets go of it while the thread sleeps.
//
// Lifetime: a member of its engine. Each serving thread keeps its engine, and so this, alive
// until it leaves; an idle thread's entry lives on its own stack, listed while it sleeps.
//
// The process's count: each connection may have threads of its own, and the pool's threads
// come and go; a thousand connections at once make a thousand threads, and what they freed
// stays in the heap's free pages unless the heap is trimmed. Once there were many, the heap is
// trimmed each time the threads alive fall to half of their most since the last trim, until few
// are left, by the thread that ends last, when everything of its connection is gone. Any thread.
class ServingThreads {
 public:
  // An idle serving thread, on its own stack; a request may come with the wake.
  struct IdleThread {
    std::mutex lock;
    std::condition_variable wake;
    bool woken = false;
    bool watch = false;  // woken to look for work or to watch; counted in starting_
    bool hasTask = false;
    Frame task;
  };
  // What an idle thread was woken for: a request to serve (counted as serving), to look for work
  // and watch (it says Looked once it has), or neither (the engine has closed).
  struct Woken {
    bool watch = false;
    bool hasTask = false;
    Frame task;
  };

  // start: starts one more serving thread (through Spawn), false when none could be.
  ServingThreads(unsigned int most, std::size_t queueLimit, std::function<bool()> start);

  // Queues a request of the peer, or puts it in a call's chain, within the byte quota; false
  // when it would pass the quota (the frame is then left as it was).
  bool Enqueue(Frame&& frame) { return Admit(work_, std::move(frame)); }
  bool Enqueue(std::vector<Frame>& chain, Frame&& frame) { return Admit(chain, std::move(frame)); }
  // The first request of a call's chain, for its caller to serve.
  Frame Dequeue(std::vector<Frame>& chain) { return Remove(chain); }
  // The requests of a call's chain that its caller leaves unserved, queued behind the others.
  void TakeOver(std::vector<Frame>& chain) {
    for (Frame& frame : chain) work_.push_back(std::move(frame));
  }
  bool HasWork() const { return !work_.empty(); }
  std::size_t Queued() const { return work_.size(); }
  // The first queued request, taken to be served.
  Frame Take() {
    Frame frame = Remove(work_);
    ++serving_;
    return frame;
  }
  // A request its reader keeps to serve itself, counted as taken.
  void CountTaken() { ++serving_; }
  // A request taken is answered, or put back.
  void CountDone() { --serving_; }
  // A request taken and not served goes back to the head of the queue.
  void PutBack(Frame&& frame) {
    queuedBytes_ += frame.payload->Size();
    work_.push_front(std::move(frame));
  }
  // Empties the queue; the requests go with what is returned.
  std::deque<Frame> TakeAll() {
    std::deque<Frame> all;
    all.swap(work_);
    queuedBytes_ = 0;
    return all;
  }
  // Requests taken and not answered yet.
  unsigned int Serving() const { return serving_; }

  // Starts a thread that runs main, counted among these threads (and on its way to look for
  // work) from here on. main begins with Looked and ends with Left, both under the engine's lock.
  // False when the system gives no thread.
  bool Spawn(std::function<void()> main);
  void Looked() { --starting_; }
  void Left() { --workers_; }
  // Serving threads that have started and not left.
  unsigned int Threads() const { return workers_; }
  // Wakes an idle thread with the first queued request when none is on its way, then wakes or
  // starts threads for what is left and, when watcherWanted, one to watch the channel.
  void Ensure(bool watcherWanted);
  // Wakes an idle thread to look for work and watch; false when none is idle.
  bool WakeToLook();
  // Wakes an idle thread to look, or starts one when mayStart and the bound allows.
  void WakeOrStart(bool mayStart) {
    if (WakeToLook()) return;
    if (mayStart && workers_ < most_) start_();
  }
  // With lock held: lists me as idle and waits, without lock, until woken; returns with lock.
  Woken WaitIdle(IdleThread& me, std::unique_lock<std::mutex>& lock);
  // The engine has closed: every idle thread is woken, and none is listed any more.
  void WakeAllIdle();

  // A posted frame left the channel's writer for a serving thread: a flush is owed.
  void OweFlush() { flushOwed_ = true; }
  bool FlushOwed() const { return flushOwed_; }
  // True once per flush owed, for the thread that runs it.
  bool TakeFlush() {
    if (!flushOwed_) return false;
    flushOwed_ = false;
    return true;
  }

  // The process's count, for every serving thread (the pool's too): the first thing a serving
  // thread does, and the very last.
  static void Started();
  static void Ended();

 private:

  template <typename Queue>
  bool Admit(Queue& queue, Frame&& frame) {
    std::size_t size = frame.payload->Size();
    // One request of any size is always taken, as the frame limit allows it.
    if (queueLimit_ > 0 && queuedBytes_ > 0 && queuedBytes_ + size > queueLimit_) return false;
    queuedBytes_ += size;
    queue.push_back(std::move(frame));
    return true;
  }
  template <typename Queue>
  Frame Remove(Queue& queue) {
    Frame frame = std::move(queue.front());
    queue.erase(queue.begin());
    queuedBytes_ -= frame.payload->Size();
    return frame;
  }

  const unsigned int most_;
  const std::size_t queueLimit_;
  const std::function<bool()> start_;
  std::deque<Frame> work_;
  std::size_t queuedBytes_ = 0;  // payloads of requests read and not yet taken to be served
  unsigned int serving_ = 0;     // requests taken from work_ or kept by their reader, and not answered
  std::vector<IdleThread*> idle_;
  unsigned int workers_ = 0;
  unsigned int starting_ = 0;  // serving threads woken or started that have not looked for work yet
  unsigned int tasked_ = 0;    // idle threads woken with a request that have not taken the lock since
  bool flushOwed_ = false;
};

}  // namespace zam::proglibs::ipc2

#endif  // IPC2_SRC_SERVINGTHREADS_H
