#ifndef IPC2_SRC_CALLMONITOR_H
#define IPC2_SRC_CALLMONITOR_H

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "CallTap.h"

namespace zam::proglibs::ipc2 {

// CallMonitor: the queue of events of one attached monitor, between the threads that make calls
// (Offer, never blocking) and the monitor's own thread (Next), which describes and sends them.
// The queue holds at most capacity events and mostBytes of their kept bytes (arguments, result,
// error): one that does not fit is lost, and counted, and the monitor is told how many it lost
// with the next event it gets. An event alone larger than mostBytes is always lost.
// Threads: any number offer at once; one thread takes.
class CallMonitor {
 public:
  using EventPointer = std::shared_ptr<const CallTap::Event>;

  CallMonitor(std::size_t capacity, std::size_t mostBytes) : capacity_(capacity), mostBytes_(mostBytes) {}

  void Offer(const EventPointer& event);
  // Waits at most timeoutMs for news: true with the events lost since the last call (lost) and
  // the next event (empty when only losses are news); false when there is none, or after Stop.
  bool Next(EventPointer& event, std::uint64_t& lost, int timeoutMs);
  void Stop();

 private:
  static std::size_t BytesOf(const CallTap::Event& event);

  const std::size_t capacity_;
  const std::size_t mostBytes_;
  std::mutex lock_;
  std::condition_variable news_;
  std::deque<EventPointer> queue_;
  std::size_t queuedBytes_ = 0;
  std::uint64_t lost_ = 0;
  bool stopped_ = false;
};

}  // namespace zam::proglibs::ipc2

#endif  // IPC2_SRC_CALLMONITOR_H
