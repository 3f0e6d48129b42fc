#ifndef IPC2_SRC_SPINBUDGET_H
#define IPC2_SRC_SPINBUDGET_H

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>

namespace zam::proglibs::ipc2 {

// SpinBudget: how long a thread about to sleep on a channel first looks again and again (spins),
// learnt from the waits before. A wake-up costs more than a short wait on most machines, and a
// thread that looks finds a quick answer without one. Two rules keep a peer from making the
// spin cost more than it saves.
//
// Backoff: a spin that runs out was time spent for nothing: after one, the next wait sleeps at
// once, after a second in a row the next three, and so on up to kMostSkipped, so that a peer
// that answers slowly (another host) costs a spin now and then rather than one per wait. A spin
// that finds what it waited for starts over. Where the channel says what it waits for is whole
// frames (frames given), a spin that ends with news is a find only when the channel took a
// whole frame after it (settled at the next wait): news of part of one, as from a peer that
// paces its bytes just inside the spin, counts as a spin that ran out.
//
// Share (paid): the spinning of the waits that the peer's pace sets (a serving thread's, for the
// next request: SpinForNews) is paid for by the whole frames the channel takes, one spin's length for every
// kFramesPerSpin of them, saved up to kSavedSpins spins (the start as well); such a wait spins
// only while a whole spin is saved. A peer whose frames come just inside the spin
// (a frame every 45 us of a 50 us spin) is so held to a tenth of a spin per frame, beside what
// sleeping costs it; a quick answer costs little of the share and keeps it full. The first wait
// that the backoff would let spin but the share does not is the cut back, which TakeCutBack
// tells once, for a report.
//
// Ahead (Grants): a caller that has work to do before a wait that does not spin (the engine
// disarms its watch only for a wait that spins) asks first; a wait refused so counts as taken.
//
// The same rules serve a wait that sleeps rather than spins (a serving thread's park on a
// shared-memory lane, ShmLane): its length, and the backoff after parks that ran out.
//
// Threads: one thread at a time, the one that waits (the reader role, the spin for news, the
// writer); frames is counted by the channel's reader.
class SpinBudget {
 public:
  static constexpr unsigned int kMostSkipped = 255;
  static constexpr unsigned int kFramesPerSpin = 10;
  static constexpr unsigned int kSavedSpins = 4;

  // frames: the channel's count of whole frames taken, which only grows and must outlive the
  // budget; null: finds count as they come (a writer's wait for room). paid: the share applies,
  // to the waits that the peer's pace sets (SpinForNews); a call waiting for
  // its own reply spins at most once per call it made, and keeps to the backoff alone.
  explicit SpinBudget(int spinUs, const std::atomic<std::uint64_t>* frames = nullptr, bool paid = false)
      : spin_(std::max(spinUs, 0)),
        frames_(frames),
        paid_(paid && frames != nullptr),
        perFrame_(std::chrono::nanoseconds(spin_) / kFramesPerSpin),
        saved_(kSavedSpins * spin_) {}

  // False when spinning is off (a spin of 0): the waits never spin.
  bool Spins() const { return spin_.count() > 0; }
  // The spin that this wait may take; zero for none.
  std::chrono::microseconds Next() {
    if (granted_) {
      granted_ = false;
      return spin_;
    }
    Settle();
    if (skipped_ > 0) {
      --skipped_;
      return {};
    }
    if (paid_ && saved_ < spin_) {
      cutBack_ = true;
      return {};
    }
    return spin_;
  }
  // Whether the next wait spins, decided now: false counts as that wait (it skipped the spin);
  // true is kept for Next, which the caller then calls for the wait.
  bool Grants() {
    if (!granted_) granted_ = Next().count() > 0;
    return granted_;
  }
  std::chrono::microseconds Length() const { return spin_; }
  // A spin found, or a wait that skipped its spin had its news within a spin's length (so a spin
  // would have found it): the next waits spin again.
  void Found() {
    backoff_ = 0;
    skipped_ = 0;
  }
  void RanOut() {
    backoff_ = std::min(kMostSkipped, backoff_ * 2 + 1);
    skipped_ = backoff_;
  }
  // What a spin took, found or not; at most its length: a spinning thread that the system put
  // aside meanwhile spent none of that time.
  void Spent(std::chrono::nanoseconds spun) {
    if (paid_) saved_ -= std::clamp<std::chrono::nanoseconds>(spun, std::chrono::nanoseconds::zero(), spin_);
  }
  // The spin ended with news (or a wait that skipped it had news within its length): a find,
  // or with whole frames, settled at the next wait.
  void Heard() {
    if (frames_ == nullptr) {
      Found();
      return;
    }
    heard_ = true;
    heardAt_ = frames_->load(std::memory_order_relaxed);
  }
  // True once, after the first wait that the share kept from spinning.
  bool TakeCutBack() {
    if (!cutBack_ || told_) return false;
    told_ = true;
    return true;
  }

 private:
  // What the frames taken since the last wait pay, and whether the news that ended the last
  // spin brought a whole frame.
  void Settle() {
    if (frames_ == nullptr) return;
    const std::uint64_t taken = frames_->load(std::memory_order_relaxed);
    if (heard_) {
      heard_ = false;
      if (taken > heardAt_) {
        Found();
      } else {
        RanOut();
      }
    }
    if (!paid_ || taken == paidFor_) return;
    const auto frames = static_cast<long long>(std::min<std::uint64_t>(taken - paidFor_, kSavedSpins * kFramesPerSpin));
    saved_ = std::min<std::chrono::nanoseconds>(kSavedSpins * spin_, saved_ + frames * perFrame_);
    paidFor_ = taken;
  }

  const std::chrono::microseconds spin_;
  const std::atomic<std::uint64_t>* const frames_;
  const bool paid_;
  const std::chrono::nanoseconds perFrame_;  // what one whole frame pays
  unsigned int backoff_ = 0;  // the waits skipped after the last spin that ran out
  unsigned int skipped_ = 0;  // of those, the ones still to come
  std::chrono::nanoseconds saved_;  // the spinning paid for and not yet spent
  std::uint64_t paidFor_ = 0;       // the frames that paid so far
  bool heard_ = false;              // the last spin ended with news, still to settle
  std::uint64_t heardAt_ = 0;       // the frames taken when it did
  bool cutBack_ = false;
  bool told_ = false;
  bool granted_ = false;  // Grants said yes, and Next has not taken it
};

// SpinCutBack: whether any budget of a channel has cut back, told once: budgets note it on their
// waiting threads (Note, after Next), the channel's engine takes it for its report on any thread.
class SpinCutBack {
 public:
  void Note(SpinBudget& budget) {
    int none = 0;
    if (budget.TakeCutBack()) state_.compare_exchange_strong(none, 1, std::memory_order_relaxed);
  }
  bool Take() {
    int owed = 1;
    return state_.load(std::memory_order_relaxed) == 1 &&
           state_.compare_exchange_strong(owed, 2, std::memory_order_relaxed);
  }

 private:
  std::atomic<int> state_{0};  // 1: a budget cut back, not yet told; 2: told
};

}  // namespace zam::proglibs::ipc2

#endif  // IPC2_SRC_SPINBUDGET_H
