#ifndef IPC2_SRC_HEAPEBB_H
#define IPC2_SRC_HEAPEBB_H

#include <mutex>

namespace zam::proglibs::ipc2 {

// HeapEbb: the process's count of one kind of holder of heap memory that comes in floods (the
// serving pool's threads; the call engines, one per connection and lane), and the heap's trim
// once a flood of them ebbs. What a flood freed stays in the heap's free pages, which the C
// library gives back only at the top of a heap: a flood of connections left the server a few
// megabytes larger each time, with no thread ever ending. Once there were many, the heap is
// trimmed each time the holders alive fall to half of their most since the last trim, until few
// are left, by the holder that ends then (a pass over the heap: a millisecond or so, a few times
// per flood).
//
// Threads: any; Fell trims outside the count's lock. Lifetime: Threads and Engines are never
// destroyed, so that holders may end during the process's exit.
class HeapEbb {
 public:
  static HeapEbb& Threads();
  static HeapEbb& Engines();

  // A holder begins; one ends (and may trim the heap on the calling thread).
  void Rose();
  void Fell();

  // Counts its holder for as long as it lives: a holder's first member, so that it ends after
  // the others, whose memory the trim is for.
  class Held {
   public:
    explicit Held(HeapEbb& ebb) : ebb_(ebb) { ebb_.Rose(); }
    ~Held() { ebb_.Fell(); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

   private:
    HeapEbb& ebb_;
  };

 private:
  HeapEbb() = default;

  std::mutex lock_;
  unsigned int alive_ = 0;
  unsigned int height_ = 0;  // the most alive since the last trim
  bool ebbing_ = false;      // a flood was there and has not ebbed yet
};

}  // namespace zam::proglibs::ipc2

#endif  // IPC2_SRC_HEAPEBB_H
