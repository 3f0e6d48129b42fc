#include "FrameWriter.h"

#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace zam::proglibs::ipc2 {

FrameWriter::FrameWriter(int fd, std::size_t queueLimit, int stallMs)
    : socket_(fd), io_(socket_), queueLimit_(queueLimit), stallMs_(stallMs) {}

FrameWriter::FrameWriter(StreamIo& io, std::size_t queueLimit, int stallMs)
    : socket_(-1), io_(io), queueLimit_(queueLimit), stallMs_(stallMs) {}

FrameWriter::Result FrameWriter::Write(const FrameHeader& header, const unsigned char* payload, std::size_t size,
                                       Mode mode) {
  unsigned char head[FrameHeader::kSize];
  header.Store(head);
  const bool wait = mode != Mode::NeverBlock;
  // The usual write: nobody sends, nothing waits, the stream is whole.
  unsigned int free = 0;
  if (role_.compare_exchange_strong(free, kSending, std::memory_order_acquire, std::memory_order_relaxed)) {
    return SendFrame(head, payload, size, wait);
  }

  std::unique_lock<std::mutex> lock(lock_);
  for (;;) {
    if (broken_) return failure_;
    const bool sending = (role_.load(std::memory_order_relaxed) & kSending) != 0;
    if (!sending) {
      if (TakeRole()) break;
      continue;  // a writer took it without lock_ meanwhile
    }
    bool fits = queueLimit_ == 0 || pending_.empty() || pending_.size() + sizeof head + size <= queueLimit_;
    if (mode == Mode::NeverBlock || (mode == Mode::MayDefer && fits)) {
      // The holder comes to lock_ as it lets go, after this frame is pending.
      if (!MarkRole()) continue;
      std::size_t at = pending_.size();
      pending_.resize(at + sizeof head + size);
      std::memcpy(pending_.data() + at, head, sizeof head);
      if (size > 0) std::memcpy(pending_.data() + at + sizeof head, payload, size);
      return Result::Written;
    }
    if (owed_) {
      // A thread that waits for the role anyway sends what a NeverBlock write left, rather than
      // wait for the serving thread asked to: that one may be among those waiting.
      owed_ = false;
      Result drained = Drain(lock, true);
      if (drained != Result::Written) return drained;
      lock.lock();
      continue;
    }
    if (!MarkRole()) continue;
    ++queued_;
    roleFree_.wait(lock);
    --queued_;
  }
  lock.unlock();
  return SendFrame(head, payload, size, wait);
}

FrameWriter::Result FrameWriter::SendFrame(unsigned char* head, const unsigned char* payload, std::size_t size,
                                           bool wait) {
  iovec parts[2] = {{head, FrameHeader::kSize}, {const_cast<unsigned char*>(payload), size}};
  iovec* left = parts;
  int count = size > 0 ? 2 : 1;
  // The usual frame goes whole at the first try, with nothing to count or go on with; what
  // does not is sent on as Send sends, from where it stopped.
  const ssize_t sent = io_.Send(parts, count, wait && stallMs_ <= 0);
  int error = 0;
  if (sent == static_cast<ssize_t>(FrameHeader::kSize + size)) {
    count = 0;
  } else {
    if (sent > 0) Advance(left, count, static_cast<std::size_t>(sent));
    error = Send(left, count, wait);
  }
  if (error == 0 && count == 0) {
    // Nothing came for lock_'s side meanwhile: the role goes back as it was taken.
    unsigned int held = kSending;
    if (role_.compare_exchange_strong(held, 0, std::memory_order_release, std::memory_order_relaxed)) {
      return Result::Written;
    }
  }
  std::unique_lock<std::mutex> lock(lock_);
  if (error != 0) return Fail(lock, error);
  if (count > 0) {
    // What the socket did not take goes before the frames deferred meanwhile.
    std::vector<unsigned char> rest;
    for (int i = 0; i < count; ++i) {
      const unsigned char* bytes = static_cast<const unsigned char*>(left[i].iov_base);
      rest.insert(rest.end(), bytes, bytes + left[i].iov_len);
    }
    pending_.insert(pending_.begin(), rest.begin(), rest.end());
    owed_ = true;
    MarkRole();
    return Result::Handed;
  }
  return Drain(lock, wait);
}

bool FrameWriter::TakeRole() {
  unsigned int seen = role_.load(std::memory_order_relaxed);
  if ((seen & kSending) != 0) return false;
  return role_.compare_exchange_strong(seen, seen | kSending, std::memory_order_acquire, std::memory_order_relaxed);
}

bool FrameWriter::MarkRole() {
  unsigned int seen = role_.load(std::memory_order_relaxed);
  while ((seen & kSending) != 0) {
    if ((seen & kAttention) != 0) return true;
    if (role_.compare_exchange_weak(seen, seen | kAttention, std::memory_order_relaxed)) return true;
  }
  return false;
}

void FrameWriter::FreeRole() {
  // Writers that wait, or a broken stream, keep later writers on lock_'s side.
  role_.store(queued_ > 0 || broken_ ? kAttention : 0, std::memory_order_release);
}

FrameWriter::Result FrameWriter::Flush() {
  std::unique_lock<std::mutex> lock(lock_);
  if (!owed_) return broken_ ? failure_ : Result::Written;
  owed_ = false;
  return Drain(lock, true);
}

FrameWriter::Result FrameWriter::Drain(std::unique_lock<std::mutex>& lock, bool wait) {
  // Frames deferred meanwhile go now, before the role is free for anything written later.
  while (!pending_.empty()) {
    spare_.swap(pending_);
    lock.unlock();
    iovec batch{spare_.data(), spare_.size()};
    iovec* left = &batch;
    int count = 1;
    int error = Send(left, count, wait);
    lock.lock();
    if (error != 0) {
      spare_.clear();
      return Fail(lock, error);
    }
    if (count > 0) {
      std::size_t done = spare_.size() - batch.iov_len;
      pending_.insert(pending_.begin(), spare_.begin() + static_cast<std::ptrdiff_t>(done), spare_.end());
      spare_.clear();
      owed_ = true;
      MarkRole();
      return Result::Handed;
    }
    spare_.clear();
  }
  FreeRole();
  bool wake = queued_ > 0;
  lock.unlock();
  if (wake) roleFree_.notify_one();
  return Result::Written;
}

FrameWriter::Result FrameWriter::Fail(std::unique_lock<std::mutex>& lock, int error) {
  broken_ = true;
  owed_ = false;
  pending_.clear();
  FreeRole();
  Result result = error == EAGAIN || error == EWOULDBLOCK ? Result::TimedOut : Result::Lost;
  // Every writer learns why, so that whichever closes the connection first says so.
  failure_ = result;
  bool wake = queued_ > 0;
  lock.unlock();
  // A broken stream fails every queued writer.
  if (wake) roleFree_.notify_all();
  return result;
}

int FrameWriter::Send(iovec*& parts, int& count, bool whole) {
  using Clock = std::chrono::steady_clock;
  // The stall is counted across the whole frame: a peer that takes a little now and then must
  // not restart the clock with each partial write. The clock is read once the peer has made the
  // write wait: a write that goes at once, the usual one, reads none.
  Clock::time_point start;
  bool started = false;
  const bool wait = whole && stallMs_ <= 0;
  while (count > 0) {
    ssize_t sent = io_.Send(parts, count, wait);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return errno;
      if (!whole) return 0;  // the caller keeps the rest
      if (stallMs_ <= 0) return errno;  // the socket's own send timeout ran out
      const Clock::time_point now = Clock::now();
      if (!started) {
        start = now;
        started = true;
      }
      auto left = std::chrono::ceil<std::chrono::milliseconds>(start + std::chrono::milliseconds(stallMs_) - now).count();
      if (left <= 0) return EAGAIN;
      if (io_.Await(false, static_cast<int>(std::min<long long>(left, INT_MAX))) < 0 && errno != EINTR) return errno;
      continue;
    }
    // A short write (a large payload, a full socket buffer): go on from where it stopped.
    Advance(parts, count, static_cast<std::size_t>(sent));
  }
  return 0;
}

void FrameWriter::Advance(iovec*& parts, int& count, std::size_t done) {
  while (count > 0 && done >= parts[0].iov_len) {
    done -= parts[0].iov_len;
    ++parts;
    --count;
  }
  if (count > 0) {
    parts[0].iov_base = static_cast<unsigned char*>(parts[0].iov_base) + done;
    parts[0].iov_len -= done;
  }
}

}  // namespace zam::proglibs::ipc2
