#ifndef IPC2_BLOCKCACHE_H
#define IPC2_BLOCKCACHE_H

#include <cstddef>
#include <memory>
#include <new>

namespace zam::proglibs::ipc2 {

// BlockCache<Size>: the blocks of one size that this thread freed, kept for its next
// allocations. Objects made and freed once per call or per decoded item (a message buffer with
// its count, a value's implementation) cost through the heap an allocation and a free each, and
// a burst of frees of one size makes the heap consolidate them at its next large allocation.
// At most kMostBlocks wait per thread and size; the rest, and all of them when the thread ends,
// go back to the heap.
// Threads: each thread has its own cache; a block freed on another thread than the one that
// made it joins the freeing thread's.
template <std::size_t Size>
class BlockCache {
 public:
  static constexpr std::size_t kMostBlocks = 128;

  static void* Take() {
    Cache& cache = cache_;
    if (cache.first == nullptr) return ::operator new(Size);
    Block* block = cache.first;
    cache.first = block->next;
    --cache.count;
    return block;
  }

  static void Give(void* bytes) {
    Cache& cache = cache_;
    // After this thread's cache has been emptied (a value destroyed late in the thread's or the
    // process's end), blocks go straight back to the heap.
    if (cache.gone || cache.count >= kMostBlocks) {
      ::operator delete(bytes);
      return;
    }
    if (!cache.armed) Arm(cache);
    Block* block = static_cast<Block*>(bytes);
    block->next = cache.first;
    cache.first = block;
    ++cache.count;
  }

 private:
  struct Block {
    Block* next;
  };
  static_assert(Size >= sizeof(Block), "a cached block holds the link to the next");

  // Plain data, set up before the thread runs, in the static thread storage: reaching it is one
  // load, with no call to find the thread's storage and no check that it was made. A module
  // loaded after the process started takes it (some 32 bytes per implementation size) from the
  // room the loader keeps for such libraries.
  struct Cache {
    Block* first;
    std::size_t count;
    bool armed;  // the drainer below will empty it when the thread ends
    bool gone;
  };

  struct Drainer {
    ~Drainer() {
      Cache& cache = cache_;
      cache.gone = true;
      while (cache.first != nullptr) {
        Block* next = cache.first->next;
        ::operator delete(cache.first);
        cache.first = next;
      }
      cache.count = 0;
    }
  };

  // Made on the thread's first cached block, so that threads that never free one pay nothing.
  static void Arm(Cache& cache) {
    thread_local Drainer drainer;
    (void)drainer;
    cache.armed = true;
  }

  __attribute__((tls_model("initial-exec"))) static thread_local Cache cache_;
};

template <std::size_t Size>
__attribute__((tls_model("initial-exec"))) thread_local typename BlockCache<Size>::Cache BlockCache<Size>::cache_{};

// Allocates single objects from the thread's BlockCache, anything else from the heap.
template <class T>
struct CachedAllocator {
  using value_type = T;

  CachedAllocator() = default;
  template <class U>
  CachedAllocator(const CachedAllocator<U>&) {}

  T* allocate(std::size_t n) {
    if (n == 1) return static_cast<T*>(BlockCache<sizeof(T)>::Take());
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* pointer, std::size_t n) {
    if (n == 1) {
      BlockCache<sizeof(T)>::Give(pointer);
    } else {
      std::allocator<T>().deallocate(pointer, n);
    }
  }
  template <class U>
  bool operator==(const CachedAllocator<U>&) const {
    return true;
  }
  template <class U>
  bool operator!=(const CachedAllocator<U>&) const {
    return false;
  }
};

}  // namespace zam::proglibs::ipc2

#endif  // IPC2_BLOCKCACHE_H
