#include "ServingThreads.h"

#include <algorithm>
#include <mutex>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace zam::proglibs::ipc2 {

namespace {

// A height of fewer threads is no flood, and not worth a pass over the heap; once a flood
// ebbs, the heap is trimmed at each halving until few threads are left.
constexpr unsigned int kFlood = 64;
constexpr unsigned int kFew = 8;

std::mutex countLock;  // the process's count of serving threads
unsigned int alive = 0;
unsigned int height = 0;  // the most alive since the last trim
bool ebbing = false;      // a flood was there and has not ebbed yet

}  // namespace

void ServingThreads::Started() {
  std::lock_guard<std::mutex> guard(countLock);
  height = std::max(height, ++alive);
}

void ServingThreads::Ended() {
  bool trim = false;
  {
    std::lock_guard<std::mutex> guard(countLock);
    --alive;
    ebbing = ebbing || height >= kFlood;
    if (ebbing && alive <= height / 2) {
      trim = true;
      height = alive;
      ebbing = alive > kFew;
    }
  }
#if defined(__GLIBC__)
  if (trim) ::malloc_trim(0);
#else
  (void)trim;
#endif
}

}  // namespace zam::proglibs::ipc2
