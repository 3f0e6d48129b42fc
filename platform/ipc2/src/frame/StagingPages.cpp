/*
 * Keeps one 64-bit mask per mapped slab, where a set bit is a buffer in use, and finds slabs by
 * address. Take sets the lowest clear bit of the lowest slab that has room and maps a new slab
 * when none has; Give clears the bit and may unmap the slab. Both must keep roomy_, empty_ and
 * taken_ in step with the masks under the one lock.
 */
#include "StagingPages.h"

#include <sys/mman.h>

#include <cassert>
#include <new>

namespace zam::proglibs::ipc2 {

StagingPages::~StagingPages() {
  for (const auto& [base, slab] : slabs_) ::munmap(reinterpret_cast<void*>(base), kSlabSize);
}

StagingPages& StagingPages::Process() {
  static StagingPages* const pages = new StagingPages();
  return *pages;
}

unsigned char* StagingPages::Take() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!roomy_.empty()) {
      // The lowest slab first, so that the others empty out and can go.
      const std::uintptr_t base = *roomy_.begin();
      Slab& slab = slabs_[base];
      if (slab.taken == 0) --empty_;
      // roomy_ holds no full slab, so the inverted mask is never zero, for which __builtin_ctzll
      // is undefined. A mask of binary 0111 gives index 3, the buffer at base + 49152.
      const int index = __builtin_ctzll(~slab.taken);
      slab.taken |= std::uint64_t{1} << index;
      if (slab.taken == ~std::uint64_t{0}) roomy_.erase(roomy_.begin());
      ++taken_;
      return reinterpret_cast<unsigned char*>(base + static_cast<std::uintptr_t>(index) * kBufferSize);
    }
  }
  // Every slab is full: map one more outside the lock, and take its first buffer.
  void* pages = ::mmap(nullptr, kSlabSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (pages == MAP_FAILED) throw std::bad_alloc();
  ::madvise(pages, kSlabSize, MADV_NOHUGEPAGE);
  const auto base = reinterpret_cast<std::uintptr_t>(pages);
  std::lock_guard<std::mutex> lock(mutex_);
  slabs_[base].taken = 1;
  roomy_.insert(base);
  ++taken_;
  return static_cast<unsigned char*>(pages);
}

void StagingPages::Give(unsigned char* buffer) {
  if (buffer == nullptr) return;
  // Still the giver's: nobody else touches it while its pages go.
  ::madvise(buffer, kBufferSize, MADV_DONTNEED);
  const auto address = reinterpret_cast<std::uintptr_t>(buffer);
  void* unmap = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The slab that holds an address is the last one starting at or before it: upper_bound finds
    // the first one past it, and one step back reaches it.
    auto slab = slabs_.upper_bound(address);
    assert(slab != slabs_.begin());
    --slab;
    const std::uintptr_t base = slab->first;
    const std::size_t index = (address - base) / kBufferSize;
    assert(index < kBuffersPerSlab && (slab->second.taken >> index & 1) != 0);
    if (slab->second.taken == ~std::uint64_t{0}) roomy_.insert(base);
    slab->second.taken &= ~(std::uint64_t{1} << index);
    --taken_;
    if (slab->second.taken == 0) {
      // An empty slab kept here stays in roomy_, so Take can reuse it.
      if (empty_ < keptEmpty_) {
        ++empty_;
      } else {
        unmap = reinterpret_cast<void*>(base);
        roomy_.erase(base);
        slabs_.erase(slab);
      }
    }
  }
  if (unmap != nullptr) ::munmap(unmap, kSlabSize);
}

std::size_t StagingPages::Slabs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return slabs_.size();
}

std::size_t StagingPages::Taken() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return taken_;
}

}  // namespace zam::proglibs::ipc2
