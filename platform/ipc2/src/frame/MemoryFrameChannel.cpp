/*
 * Carries frames between a channel and a far end in the same process through two queues: Feed
 * fills incoming_ and Read empties it, Write fills written_ and TakeWritten empties it. Both sides
 * share the far end's lock_ and one condition variable, which is notified on each change that a
 * waiter may look for. The two closing flags differ: Close lets fed frames be read first, while
 * Shutdown ends reading at once. An eventfd mirrors whether Read has something to report.
 */
#include "MemoryFrameChannel.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace zam::proglibs::ipc2 {

namespace {

int MadeEventFd() {
  // Nonblocking, because NoteReadable reads and writes it with lock_ held.
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  return fd;
}

}  // namespace

MemoryFrameChannel::FarEnd::FarEnd() : readable_(MadeEventFd()) {}

MemoryFrameChannel::FarEnd::~FarEnd() { ::close(readable_); }

void MemoryFrameChannel::FarEnd::NoteReadable() {
  bool readable = !incoming_.empty() || peerClosed_ || shutDown_;
  // Only a change touches the descriptor, so its count is 0 or 1: three fed frames write once, and
  // the read comes when the last is taken. After a close it stays readable.
  if (readable == signalled_) return;
  std::uint64_t count = 1;
  // A write makes it readable, a read takes the count back.
  bool done = readable ? ::write(readable_, &count, sizeof count) == sizeof count
                       : ::read(readable_, &count, sizeof count) == sizeof count;
  // After a failed call the old state stays, so that the next NoteReadable tries again.
  if (done) signalled_ = readable;
}

void MemoryFrameChannel::FarEnd::Feed(const FrameHeader& header, const std::vector<unsigned char>& payload) {
  Frame frame;
  frame.header = header;
  // The length comes from the payload whatever the caller's header says, since Read checks it
  // against the limit.
  frame.header.length = static_cast<std::uint32_t>(payload.size());
  frame.payload = std::make_shared<ByteStream>(static_cast<unsigned int>(payload.size()));
  if (!payload.empty()) frame.payload->Write(payload.data(), static_cast<unsigned int>(payload.size()));
  std::lock_guard<std::mutex> guard(lock_);
  // A frame fed after Close is dropped, as nothing may follow the end of the stream.
  if (peerClosed_) return;
  incoming_.push_back(std::move(frame));
  NoteReadable();
  changed_.notify_all();
}

void MemoryFrameChannel::FarEnd::Feed(FrameKind kind, std::uint32_t callId, std::uint32_t chainId,
                                      const std::string& payload) {
  FrameHeader header;
  header.kind = kind;
  header.callId = callId;
  header.chainId = chainId;
  Feed(header, std::vector<unsigned char>(payload.begin(), payload.end()));
}

void MemoryFrameChannel::FarEnd::Close() {
  std::lock_guard<std::mutex> guard(lock_);
  peerClosed_ = true;
  NoteReadable();
  changed_.notify_all();
}

std::vector<Frame> MemoryFrameChannel::FarEnd::TakeWritten(std::chrono::milliseconds within) {
  // Close does not end this wait; a written frame or a shutdown does. Frames written before a
  // shutdown can still be taken.
  std::unique_lock<std::mutex> lock(lock_);
  // A wait of no time would still cost a timed sleep of the thread.
  if (within.count() > 0) changed_.wait_for(lock, within, [this] { return !written_.empty() || shutDown_; });
  std::vector<Frame> taken;
  taken.swap(written_);
  return taken;
}

bool MemoryFrameChannel::FarEnd::ShutDown() const {
  std::lock_guard<std::mutex> guard(lock_);
  return shutDown_;
}

MemoryFrameChannel::MemoryFrameChannel(unsigned int readLimit, CallerIdentity peer,
                                       std::shared_ptr<EngineClock> clock)
    : peer_(peer), clock_(std::move(clock)), readLimit_(readLimit) {}

FrameChannel::ReadStatus MemoryFrameChannel::Read(Frame& frame, ReadMode mode, const Clock::time_point* deadline) {
  // The first bad frame ends reading for good: each later Read fails here with the same problem,
  // even if good frames wait.
  if (!problem_.empty()) return ReadStatus::Failed;
  std::unique_lock<std::mutex> lock(far_->lock_);
  for (;;) {
    // Checked before the queue, so a shutdown hides frames that were fed but not read.
    if (far_->shutDown_) return ReadStatus::Closed;
    if (!far_->incoming_.empty()) {
      frame = std::move(far_->incoming_.front());
      far_->incoming_.pop_front();
      // Must follow the pop, so that taking the last frame clears the descriptor.
      far_->NoteReadable();
      if (!FrameHeader::KnownKind(static_cast<std::uint8_t>(frame.header.kind))) {
        problem_ = "a frame of the unknown kind " + std::to_string(static_cast<unsigned>(frame.header.kind)) +
                   " arrived";
        return ReadStatus::Failed;
      }
      // A frame of exactly readLimit_ bytes passes; one byte more fails the stream.
      if (frame.header.length > readLimit_) {
        problem_ = "a frame of " + std::to_string(frame.header.length) + " bytes exceeds the limit of " +
                   std::to_string(readLimit_) + " bytes";
        return ReadStatus::Failed;
      }
      return ReadStatus::Frame;
    }
    // Comes after the queue check, so that frames fed before Close are all delivered first.
    if (far_->peerClosed_) return ReadStatus::Closed;
    if (mode != ReadMode::Block) return ReadStatus::Again;
    // Names the same three conditions as the loop, which goes round after the wait to choose
    // between them in its own order.
    auto ready = [this] { return far_->shutDown_ || far_->peerClosed_ || !far_->incoming_.empty(); };
    if (deadline == nullptr) {
      far_->changed_.wait(lock, ready);
    } else if (!WaitUntilOn(clock_.get(), lock, far_->changed_, *deadline, ready)) {
      return ReadStatus::TimedOut;
    }
  }
}

bool MemoryFrameChannel::Drained() const {
  std::lock_guard<std::mutex> guard(far_->lock_);
  return far_->incoming_.empty();
}

// The mode plays no part: written_ has no bound, so a write never waits for the far end. The
// payload is copied before lock_ is taken, which keeps the locked part short.
FrameChannel::WriteResult MemoryFrameChannel::Write(const FrameHeader& header, const unsigned char* payload,
                                                    std::size_t size, WriteMode) {
  Frame frame;
  frame.header = header;
  frame.payload = std::make_shared<ByteStream>(static_cast<unsigned int>(size));
  if (size > 0) frame.payload->Write(payload, static_cast<unsigned int>(size));
  std::lock_guard<std::mutex> guard(far_->lock_);
  if (far_->shutDown_ || far_->peerClosed_) return WriteResult::Lost;
  far_->written_.push_back(std::move(frame));
  far_->changed_.notify_all();
  return WriteResult::Written;
}

// Write leaves nothing pending, so there is nothing to send here; the result only tells whether
// the channel was shut down.
FrameChannel::WriteResult MemoryFrameChannel::Flush() {
  std::lock_guard<std::mutex> guard(far_->lock_);
  return far_->shutDown_ ? WriteResult::Lost : WriteResult::Written;
}

void MemoryFrameChannel::Shutdown() {
  std::lock_guard<std::mutex> guard(far_->lock_);
  far_->shutDown_ = true;
  far_->NoteReadable();
  // Wakes a blocked Read, which returns Closed, and a TakeWritten that still waits for a frame.
  far_->changed_.notify_all();
}

}  // namespace zam::proglibs::ipc2
