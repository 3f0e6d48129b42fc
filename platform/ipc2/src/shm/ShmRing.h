#ifndef IPC2_SRC_SHMRING_H
#define IPC2_SRC_SHMRING_H

#include <sys/uio.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace zam::proglibs::ipc2 {

// ShmRing: one direction of a shared-memory lane, a byte ring that one process writes and the
// other reads. It carries the same bytes as a socket would (whole frames, FrameWriter's output),
// so that a frame larger than the ring simply goes in pieces.
//
// Layout, in memory both processes map (kControlSize bytes of control, then the data):
//   head            u64 at 0    bytes written since the start (the producer's)
//   readers spinning u32 at 8   the consumer's reader spins on the head (0 or 1)
//   watchers spinning u32 at 12 how many watchers of the consumer spin on the head
//   tail            u64 at 64   bytes read since the start (the consumer's)
//   data signal     u32 at 128  futex word: bumped by the producer when the consumer's reader sleeps
//   readers asleep  u32 at 132  the consumer's reader sleeps on the data signal (0 or 1)
//   first watcher asleep u32 at 136  the consumer's watcher of the first place sleeps (0 or 1)
//   room signal     u32 at 140  futex word: bumped by the consumer when a producer sleeps
//   producers asleep u32 at 144 how many threads of the producer sleep on the room signal
//   first watch signal u32 at 148  futex word of the first place's watcher
//   second watcher asleep u32 at 152  the watcher of the second place sleeps (0 or 1)
//   second watch signal u32 at 156  futex word of the second place's watcher
//   armed           u32 at 160  the consumer is given back to its process's reactor (0 or 1)
//   producers spinning u32 at 192 how many threads of the producer spin on the tail
// The consumer's spinners are counted on the head's line, which the producer writes at every
// publish anyway and the spinners read: looking whether one spins costs the producer no line
// of its own. The sleepers' counts are on a line that changes only when a thread goes to sleep
// or wakes; a side that publishes looks at it first, in its cache, and at the spinners only
// when someone sleeps.
// A side wakes the other's sleepers only when no thread there that would see to what came
// spins: a spinning reader reads it, whoever it is for, and a spinning watcher takes it as news
// for the serving threads, but leaves it to a reader that holds the reader role, asleep or not;
// so a sleeping reader is woken unless a reader spins, and one sleeping watcher, that of the
// first place when it sleeps, unless anyone spins: each arrival wakes one, as a socket's edge
// does, and the thread that watches first serves the calls that come one at a time.
// The producer has one waiter at a time (the writer's sending role).
// A consumer at rest has no thread on the ring at all: it sets the armed word, and the producer
// that finds it set after a publish takes it (back to 0) and wakes the consumer through the
// lane's socket (ShmLane), once per arming, unless a reader of the consumer spins or sleeps on
// the ring then: that reader reads what came (a caller that waits for its reply on a watched
// lane), and the arming stays, so that such a call costs neither side a write of the word.
// The word is on the sleepers' line, which the producer reads at every publish anyway.
// Each side keeps its own index in private memory and only stores it; it reads the other side's
// index once per operation, into private memory, and checks it (at most the capacity apart from
// its own) before any byte is copied. Data is copied out of (or into) the ring before anyone
// looks at it. No pointer lives in shared memory. The peer may write any field at any moment:
// a wrong index is the Corrupt result, a wrong futex word or count only a wake too many or too
// few, which the waits' time slices make good.
//
// Threads: one consumer and one producer thread at a time per end; Take and Put never block
// and make a system call only to wake a sleeper of the other side.
// Under ThreadSanitizer the two ends of a lane within one process (a test's client and server)
// map the memory at two addresses, where the sanitizer cannot see that the indices order the
// data: sync, when not null, is one address for both ends, on which the ring tells it so.
class ShmRing {
 public:
  static constexpr std::size_t kControlSize = 256;

  enum class Result { Done, Empty, Full, Corrupt };

  // Over control (kControlSize bytes) and data (capacity bytes, a power of two), not owned;
  // sync: see above (two bytes), null outside ThreadSanitizer.
  ShmRing(unsigned char* control, unsigned char* data, std::size_t capacity, unsigned char* sync = nullptr);

  // Consumer: copies up to room waiting bytes into into; taken tells how many.
  Result Take(unsigned char* into, std::size_t room, std::size_t& taken);
  // Consumer: copies up to room waiting bytes into into and takes none of them; waiting tells
  // how many wait in all (a reader that decides from the first bytes how many it takes).
  Result Look(unsigned char* into, std::size_t room, std::size_t& waiting) const;
  // Consumer: takes skip bytes and the count after them, copied into into: all of them, or
  // (Empty) none when fewer wait than that.
  Result TakeAfter(std::size_t skip, unsigned char* into, std::size_t count);
  // Consumer: Done when bytes wait, Empty, or Corrupt as Take.
  Result Peek() const;
  // Producer: copies what fits of parts into the ring; put tells how many.
  Result Put(const iovec* parts, int count, std::size_t& put);
  // Producer: Done when there is room, Full, or Corrupt as Put.
  Result Space() const;

  // The futex words and sleeper counts of each side, for the waits (ShmLane).
  std::uint32_t* DataSignal() const { return Word(128); }
  std::uint32_t* ReadersAsleep() const { return Word(132); }
  // The watcher's: the thread that spins for news (SpinForNews). Words 152 and 156 were a second
  // watcher's, and are left unused.
  std::uint32_t* WatchersAsleep() const { return Word(136); }
  std::uint32_t* WatchSignal() const { return Word(148); }
  std::uint32_t* RoomSignal() const { return Word(140); }
  std::uint32_t* ProducersAsleep() const { return Word(144); }
  std::uint32_t* ReadersSpinning() const { return Word(8); }
  std::uint32_t* WatchersSpinning() const { return Word(12); }
  std::uint32_t* ProducersSpinning() const { return Word(192); }
  std::uint64_t Tail() const { return Own(); }
  std::size_t Capacity() const { return capacity_; }

  // Consumer: sets the armed word, then looks at the head (the same pairing as the sleepers'):
  // true when bytes wait already; the word then stays set, for Disarm to take back.
  bool Arm();
  // Consumer: takes the armed word back; false when the producer had taken it (its wake is on
  // its way) or it was not set.
  bool Disarm();
  // Producer, after a publish: true once per arming, when the consumer is to be woken (no
  // reader of its spins or sleeps on the ring).
  bool TakeArmed();

  // Bumps signal and wakes every thread that sleeps on it.
  static void Signal(std::uint32_t* signal);

 private:
  std::uint32_t* Word(std::size_t at) const { return reinterpret_cast<std::uint32_t*>(control_ + at); }
  std::uint64_t* Index(std::size_t at) const { return reinterpret_cast<std::uint64_t*>(control_ + at); }
  // The consumer's look at the head: the bytes that wait past the tail, or Corrupt.
  Result Waiting(std::uint64_t& waiting) const;
  // The consumer's copy of count bytes from the index from on, across the ring's end.
  void CopyOut(std::uint64_t from, unsigned char* into, std::size_t count) const;
  // The consumer has taken everything before tail: published, and a sleeping producer woken.
  void Release(std::uint64_t tail);
  // For ThreadSanitizer only: the head's (0) or tail's (1) store and load, as at sync_.
  void Published(int index) const;
  void Seen(int index) const;

  unsigned char* const control_;
  unsigned char* const data_;
  const std::size_t capacity_;
  [[maybe_unused]] unsigned char* const sync_;  // used by the race detector's build alone
  // The consumer's own, never read back from shared memory. Written by the reader role alone;
  // a watcher's look (Peek) may read it meanwhile, and then sees it as of before or after.
  std::atomic<std::uint64_t> tail_{0};
  std::uint64_t Own() const { return tail_.load(std::memory_order_relaxed); }
  std::uint64_t head_ = 0;  // the producer's own, likewise
  std::uint64_t tailSeen_ = 0;  // the producer's: the consumer's index as last read and checked
  // The producer's: a reader slept on the ring at the look after the last publish, and is woken
  // by it (TakeArmed counts it as there, however soon it wakes and stops counting itself).
  bool readerWoken_ = false;
};

}  // namespace zam::proglibs::ipc2

#endif  // IPC2_SRC_SHMRING_H
