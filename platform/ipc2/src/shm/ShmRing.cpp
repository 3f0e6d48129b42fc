#include "ShmRing.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#define IPC2_SHM_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#include <sanitizer/tsan_interface.h>
#define IPC2_SHM_TSAN 1
#endif
#endif

namespace zam::proglibs::ipc2 {

namespace {

constexpr std::size_t kHead = 0;
constexpr std::size_t kTail = 64;
constexpr std::size_t kArmed = 160;

std::uint64_t LoadIndex(const std::uint64_t* at) { return __atomic_load_n(at, __ATOMIC_ACQUIRE); }

// Sequentially consistent: a side that publishes its index and then looks whether the other
// sleeps pairs with the other side's announcing its sleep and then looking at the index, so that
// one of the two always sees the other.
void StoreIndex(std::uint64_t* at, std::uint64_t value) { __atomic_store_n(at, value, __ATOMIC_SEQ_CST); }

// Some thread of the other side sleeps, and none spins that would see the index move. The
// sleepers' line first: it rarely changes, so the usual answer costs no transfer of a line.
bool OnlyAsleep(const std::uint32_t* asleep, const std::uint32_t* spinning) {
  return __atomic_load_n(asleep, __ATOMIC_SEQ_CST) != 0 && __atomic_load_n(spinning, __ATOMIC_SEQ_CST) == 0;
}

}  // namespace

ShmRing::ShmRing(unsigned char* control, unsigned char* data, std::size_t capacity, unsigned char* sync)
    : control_(control), data_(data), capacity_(capacity), sync_(sync) {}

void ShmRing::Published(int index) const {
#if defined(IPC2_SHM_TSAN)
  if (sync_ != nullptr) __tsan_release(sync_ + index);
#else
  (void)index;
#endif
}

void ShmRing::Seen(int index) const {
#if defined(IPC2_SHM_TSAN)
  if (sync_ != nullptr) __tsan_acquire(sync_ + index);
#else
  (void)index;
#endif
}

void ShmRing::Signal(std::uint32_t* signal) {
  __atomic_fetch_add(signal, 1, __ATOMIC_SEQ_CST);
  ::syscall(SYS_futex, signal, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

bool ShmRing::Arm() {
  // Sequentially consistent, as the producer's publish and its look at the word that follows:
  // one of the two sees the other.
  __atomic_store_n(Word(kArmed), 1u, __ATOMIC_SEQ_CST);
  const std::uint64_t head = __atomic_load_n(Index(kHead), __ATOMIC_SEQ_CST);
  Seen(0);
  // An index out of range is news as well: the reader finds the fault.
  return head != Own();
}

bool ShmRing::Disarm() { return __atomic_exchange_n(Word(kArmed), 0u, __ATOMIC_SEQ_CST) != 0; }

bool ShmRing::TakeArmed() {
  // Read first: the word is in this side's cache while the consumer stays busy, and costs no
  // transfer of a line.
  if (__atomic_load_n(Word(kArmed), __ATOMIC_SEQ_CST) == 0) return false;
  // A reader that spins or sleeps on the ring reads what was published (a sleeper is woken by
  // Put): the arming stays for the next publish that finds none. Looked at after the publish,
  // as the reader looks at the head after it stops counting itself, so that one of the two
  // sees the other. The counters are on lines this side reads at every publish anyway. The
  // sleeper Put saw first: woken by it, the reader may stop counting itself before the look
  // here, and a wake sent then would be for a frame it reads itself.
  if (readerWoken_ || __atomic_load_n(ReadersSpinning(), __ATOMIC_SEQ_CST) != 0 ||
      __atomic_load_n(ReadersAsleep(), __ATOMIC_SEQ_CST) != 0) {
    return false;
  }
  return __atomic_exchange_n(Word(kArmed), 0u, __ATOMIC_SEQ_CST) != 0;
}

ShmRing::Result ShmRing::Peek() const {
  std::uint64_t waiting = 0;
  return Waiting(waiting);
}

ShmRing::Result ShmRing::Space() const {
  const std::uint64_t used = head_ - LoadIndex(Index(kTail));
  Seen(1);
  if (used > capacity_) return Result::Corrupt;
  return used == capacity_ ? Result::Full : Result::Done;
}

ShmRing::Result ShmRing::Waiting(std::uint64_t& waiting) const {
  // Read once: the peer may change it meanwhile; what was checked is what is used.
  const std::uint64_t head = LoadIndex(Index(kHead));
  Seen(0);
  waiting = head - Own();
  if (waiting > capacity_) return Result::Corrupt;
  return waiting == 0 ? Result::Empty : Result::Done;
}

void ShmRing::CopyOut(std::uint64_t from, unsigned char* into, std::size_t count) const {
  std::size_t at = static_cast<std::size_t>(from & (capacity_ - 1));
  std::size_t first = std::min(count, capacity_ - at);
  std::memcpy(into, data_ + at, first);
  if (count > first) std::memcpy(into + first, data_, count - first);
}

void ShmRing::Release(std::uint64_t tail) {
  tail_.store(tail, std::memory_order_relaxed);
  Published(1);
  StoreIndex(Index(kTail), tail);
  if (OnlyAsleep(ProducersAsleep(), ProducersSpinning())) Signal(RoomSignal());
}

ShmRing::Result ShmRing::Take(unsigned char* into, std::size_t room, std::size_t& taken) {
  taken = 0;
  std::uint64_t waiting = 0;
  const Result result = Waiting(waiting);
  if (result != Result::Done) return result;
  const std::uint64_t tail = Own();
  std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(waiting, room));
  CopyOut(tail, into, count);
  Release(tail + count);
  taken = count;
  return Result::Done;
}

ShmRing::Result ShmRing::Look(unsigned char* into, std::size_t room, std::size_t& waiting) const {
  std::uint64_t bytes = 0;
  const Result result = Waiting(bytes);
  waiting = static_cast<std::size_t>(bytes);
  if (result != Result::Done) return result;
  CopyOut(Own(), into, static_cast<std::size_t>(std::min<std::uint64_t>(bytes, room)));
  return Result::Done;
}

ShmRing::Result ShmRing::TakeAfter(std::size_t skip, unsigned char* into, std::size_t count) {
  std::uint64_t waiting = 0;
  const Result result = Waiting(waiting);
  if (result == Result::Corrupt) return result;
  // Checked again: the bytes looked at before are the peer's to change, its index as well.
  if (waiting < skip || waiting - skip < count) return Result::Empty;
  const std::uint64_t tail = Own();
  // An empty payload may have no memory behind it.
  if (count > 0) CopyOut(tail + skip, into, count);
  Release(tail + skip + count);
  return Result::Done;
}

ShmRing::Result ShmRing::Put(const iovec* parts, int count, std::size_t& put) {
  put = 0;
  std::size_t wanted = 0;
  for (int i = 0; i < count; ++i) wanted += parts[i].iov_len;
  // The tail last seen, while it leaves room for all of it: the consumer's line is read only
  // when the ring looks too full, not at every write. A stale tail only understates the room.
  std::size_t room = capacity_ - static_cast<std::size_t>(head_ - tailSeen_);
  if (room < wanted) {
    const std::uint64_t tail = LoadIndex(Index(kTail));
    Seen(1);
    const std::uint64_t used = head_ - tail;
    if (used > capacity_) return Result::Corrupt;
    tailSeen_ = tail;
    room = capacity_ - static_cast<std::size_t>(used);
  }
  if (room == 0) return Result::Full;
  std::uint64_t head = head_;
  for (int i = 0; i < count && room > 0; ++i) {
    const unsigned char* bytes = static_cast<const unsigned char*>(parts[i].iov_base);
    std::size_t length = std::min(parts[i].iov_len, room);
    if (length == 0) continue;  // an empty part may have no memory behind it
    std::size_t at = static_cast<std::size_t>(head & (capacity_ - 1));
    std::size_t first = std::min(length, capacity_ - at);
    std::memcpy(data_ + at, bytes, first);
    if (length > first) std::memcpy(data_, bytes + first, length - first);
    head += length;
    room -= length;
    put += length;
  }
  if (put == 0) return Result::Done;
  head_ = head;
  Published(0);
  StoreIndex(Index(kHead), head_);
  // A consumer that spins sees the index; only a sleeping one costs a system call.
  const bool readerAsleep = __atomic_load_n(ReadersAsleep(), __ATOMIC_SEQ_CST) != 0;
  readerWoken_ = readerAsleep;
  const bool watcherAsleep = __atomic_load_n(WatchersAsleep(), __ATOMIC_SEQ_CST) != 0;
  if ((readerAsleep || watcherAsleep) && __atomic_load_n(ReadersSpinning(), __ATOMIC_SEQ_CST) == 0) {
    if (readerAsleep) {
      Signal(DataSignal());
    } else if (__atomic_load_n(WatchersSpinning(), __ATOMIC_SEQ_CST) == 0) {
      Signal(WatchSignal());
    }
  }
  return Result::Done;
}

}  // namespace zam::proglibs::ipc2
