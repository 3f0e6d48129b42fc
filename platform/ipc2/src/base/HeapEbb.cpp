#include "HeapEbb.h"

#include <algorithm>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace zam::proglibs::ipc2 {

namespace {

// A height of fewer holders is no flood, and not worth a pass over the heap; once a flood ebbs,
// the heap is trimmed at each halving until few are left.
constexpr unsigned int kFlood = 64;
constexpr unsigned int kFew = 8;

}  // namespace

HeapEbb& HeapEbb::Threads() {
  static HeapEbb* const threads = new HeapEbb;
  return *threads;
}

HeapEbb& HeapEbb::Engines() {
  static HeapEbb* const engines = new HeapEbb;
  return *engines;
}

void HeapEbb::Rose() {
  std::lock_guard<std::mutex> guard(lock_);
  height_ = std::max(height_, ++alive_);
}

void HeapEbb::Fell() {
  bool trim = false;
  {
    std::lock_guard<std::mutex> guard(lock_);
    --alive_;
    ebbing_ = ebbing_ || height_ >= kFlood;
    if (ebbing_ && alive_ <= height_ / 2) {
      trim = true;
      height_ = alive_;
      ebbing_ = alive_ > kFew;
    }
  }
#if defined(__GLIBC__)
  if (trim) ::malloc_trim(0);
#else
  (void)trim;
#endif
}

}  // namespace zam::proglibs::ipc2
