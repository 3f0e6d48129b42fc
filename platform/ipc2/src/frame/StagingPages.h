#ifndef IPC2_SRC_STAGINGPAGES_H
#define IPC2_SRC_STAGINGPAGES_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>

namespace zam::proglibs::ipc2 {

// StagingPages: hands out the frame readers' staging buffers, kBufferSize bytes each, whole
// pages of their own carved from larger mappings (slabs of kBuffersPerSlab buffers).
//
// A buffer given back has its pages returned to the system at once (madvise MADV_DONTNEED:
// the next user finds them zeroed), so a reader that ended costs no resident memory, as a
// mapping of its own did. It is not unmapped: an unmap takes the address space's lock for
// writing and interrupts every core running a thread of the process, so a thousand readers
// that ended together used to end one after another. A slab is unmapped only when every buffer
// in it is free, and up to keptEmpty empty slabs stay mapped for the next readers. Slabs are
// kept from huge pages, which would make a buffer at rest resident again.
//
// Take throws std::bad_alloc when no slab can be mapped. Give takes only what Take gave.
//
// Threads: any number at once. The lock covers the slabs' books only; the madvise and munmap
// calls happen outside it.
class StagingPages {
 public:
  static constexpr std::size_t kBufferSize = 16 * 1024;
  static constexpr std::size_t kBuffersPerSlab = 64;
  static constexpr std::size_t kSlabSize = kBufferSize * kBuffersPerSlab;

  explicit StagingPages(std::size_t keptEmpty = 1) : keptEmpty_(keptEmpty) {}
  // Unmaps every slab: the buffers given out must have come back before.
  ~StagingPages();
  StagingPages(const StagingPages&) = delete;
  StagingPages& operator=(const StagingPages&) = delete;

  // The process's own, never destroyed (readers may end after static destructors ran).
  static StagingPages& Process();

  unsigned char* Take();
  void Give(unsigned char* buffer);

  // The slabs mapped now, and the buffers given out of them.
  std::size_t Slabs() const;
  std::size_t Taken() const;

 private:
  struct Slab {
    std::uint64_t taken = 0;  // one bit per buffer
  };
  static_assert(kBuffersPerSlab == 64, "a slab's buffers are one 64-bit mask");

  const std::size_t keptEmpty_;
  mutable std::mutex mutex_;
  std::map<std::uintptr_t, Slab> slabs_;  // by first address
  std::set<std::uintptr_t> roomy_;         // the slabs with a free buffer, lowest first
  std::size_t empty_ = 0;                  // the slabs with no buffer taken
  std::size_t taken_ = 0;
};

}  // namespace zam::proglibs::ipc2

#endif  // IPC2_SRC_STAGINGPAGES_H
