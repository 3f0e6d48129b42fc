#ifndef IPC2_SRC_SPINBUDGET_H
#define IPC2_SRC_SPINBUDGET_H

#include <algorithm>
#include <chrono>

namespace zam::proglibs::ipc2 {

// SpinBudget: how long a thread about to sleep on a socket first looks again and again (spins),
// learnt from the waits before. A wake-up costs more than a short wait on most machines, and a
// thread that looks finds a quick answer without one. A spin that runs out was time spent for
// nothing: after one, the next wait sleeps at once, after a second in a row the next three, and
// so on up to kMostSkipped, so that a peer that answers slowly (another host) costs a spin now
// and then rather than one per wait. A spin that finds what it waited for starts over.
// Threads: one thread at a time, the one that waits (the reader role, a watching place).
class SpinBudget {
 public:
  static constexpr unsigned int kMostSkipped = 255;

  explicit SpinBudget(int spinUs) : spin_(std::max(spinUs, 0)) {}

  // False when spinning is off (a spin of 0): the waits never spin.
  bool Spins() const { return spin_.count() > 0; }
  // The spin that this wait may take; zero for none.
  std::chrono::microseconds Next() {
    if (skipped_ > 0) {
      --skipped_;
      return {};
    }
    return spin_;
  }
  void Found() { backoff_ = 0; }
  void RanOut() {
    backoff_ = std::min(kMostSkipped, backoff_ * 2 + 1);
    skipped_ = backoff_;
  }

 private:
  const std::chrono::microseconds spin_;
  unsigned int backoff_ = 0;  // the waits skipped after the last spin that ran out
  unsigned int skipped_ = 0;  // of those, the ones still to come
};

}  // namespace zam::proglibs::ipc2

#endif  // IPC2_SRC_SPINBUDGET_H
