#ifndef IPC2_SRC_SERVINGTHREADS_H
#define IPC2_SRC_SERVINGTHREADS_H

#include <cstddef>
#include <deque>
#include <vector>

#include "Frame.h"

namespace zam::proglibs::ipc2 {

// ServingThreads: a call engine's requests of the peer that wait to be served by the process's
// serving pool (ServingPool), the count of those being served, and a flush owed to the channel.
//
// Requests: those that no caller of the engine waits for queue here, first first. Their bytes
// and those of the requests queued in a call's chain (PendingCalls::Waiter) count against one
// byte quota (queueLimit; 0: none), which always takes one request of any size. A request taken
// to be served (from the queue, or kept by the reader that read it) counts as serving until it is
// answered or put back, so that the engine tells its end only once the last is answered.
//
// Locks: every member is called under the engine's lock (CallEngine's lock_), which guards what
// is here. Lifetime: a member of its engine.
class ServingThreads {
 public:
  explicit ServingThreads(std::size_t queueLimit) : queueLimit_(queueLimit) {}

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

  // A posted frame left the channel's writer for a turn of the pool: a flush is owed.
  void OweFlush() { flushOwed_ = true; }
  bool FlushOwed() const { return flushOwed_; }
  // True once per flush owed, for the thread that runs it.
  bool TakeFlush() {
    if (!flushOwed_) return false;
    flushOwed_ = false;
    return true;
  }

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

  const std::size_t queueLimit_;
  std::deque<Frame> work_;
  std::size_t queuedBytes_ = 0;  // payloads of requests read and not yet taken to be served
  unsigned int serving_ = 0;     // requests taken from work_ or kept by their reader, and not answered
  bool flushOwed_ = false;
};

}  // namespace zam::proglibs::ipc2

#endif  // IPC2_SRC_SERVINGTHREADS_H
