/*
 * Offer queues an event or counts it lost, Next hands both to the monitor's thread, and Stop ends
 * both; one lock guards the queue, its byte sum and the loss count.
 */
#include "CallMonitor.h"

#include <algorithm>
#include <chrono>

namespace zam::proglibs::ipc2 {

std::size_t CallMonitor::BytesOf(const CallTap::Event& event) {
  return sizeof event + event.arguments.size() + event.result.size() + event.error.size();
}

void CallMonitor::Offer(const EventPointer& event) {
  const std::size_t bytes = BytesOf(*event);
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (stopped_) return;
    // Subtracting from the bound cannot overflow as adding to the sum could: with 100 allowed and
    // 70 queued, 30 bytes fit and 31 are lost.
    if (queue_.size() >= capacity_ || bytes > mostBytes_ - std::min(queuedBytes_, mostBytes_)) {
      ++lost_;
      return;
    }
    queuedBytes_ += bytes;
    queue_.push_back(event);
  }
  news_.notify_one();
}

bool CallMonitor::Next(EventPointer& event, std::uint64_t& lost, int timeoutMs) {
  std::unique_lock<std::mutex> guard(lock_);
  news_.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                 [this] { return stopped_ || !queue_.empty() || lost_ != 0; });
  if (stopped_ || (queue_.empty() && lost_ == 0)) return false;
  lost = lost_;
  lost_ = 0;
  event.reset();
  // The losses came after the events still queued: those go first.
  if (!queue_.empty()) {
    event = std::move(queue_.front());
    queue_.pop_front();
    queuedBytes_ -= BytesOf(*event);
    // With A and B queued and 3 lost, the first call gives A and 0, the second B and 3.
    if (!queue_.empty()) {
      lost_ = lost;
      lost = 0;
    }
  }
  return true;
}

void CallMonitor::Stop() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    stopped_ = true;
    queue_.clear();
    queuedBytes_ = 0;
  }
  news_.notify_all();
}

}  // namespace zam::proglibs::ipc2
