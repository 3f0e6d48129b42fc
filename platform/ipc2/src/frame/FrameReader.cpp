#include "FrameReader.h"

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "MessageBuffers.h"
#include "StagingPages.h"

namespace zam::proglibs::ipc2 {

namespace {

// The frame is lost, not the process: the connection closes with this problem.
std::string NoMemory(std::uint32_t length) {
  return "no memory for the rest of a frame of " + std::to_string(length) + " bytes";
}

}  // namespace

FrameReader::FrameReader(int fd, unsigned int limit, int frameTimeoutMs)
    : socket_(fd), io_(socket_), limit_(limit), frameTimeoutMs_(frameTimeoutMs), staging_(StagingPages::Process().Take()) {}

FrameReader::FrameReader(StreamIo& io, unsigned int limit, int frameTimeoutMs)
    : socket_(-1), io_(io), limit_(limit), frameTimeoutMs_(frameTimeoutMs), staging_(StagingPages::Process().Take()) {}

void FrameReader::GiveBack::operator()(unsigned char* staging) const { StagingPages::Process().Give(staging); }

void FrameReader::Rest() {
  if (InFrame()) return;
  begin_ = 0;
  end_ = 0;
  // Private anonymous pages: they come back zeroed, and nothing is kept in them now.
  ::madvise(staging_.get(), kStagingSize, MADV_DONTNEED);
}

void FrameReader::NoteArrival() {
  if (timing_ || frameTimeoutMs_ <= 0) return;
  timing_ = true;
  startedAt_ = Clock::now();
}

FrameReader::Clock::time_point FrameReader::FrameDue() const {
  if (!timing_) return Clock::time_point::max();
  return startedAt_ + std::chrono::milliseconds(frameTimeoutMs_);
}

bool FrameReader::Overdue() const { return timing_ && Clock::now() >= FrameDue(); }

std::string FrameReader::Incomplete() const {
  return "a frame stayed incomplete for more than " + std::to_string(frameTimeoutMs_) + " ms (IPC2_FRAME_TIMEOUT_MS)";
}

std::size_t FrameReader::Held() const {
  if (!haveHeader_) return 0;
  return payload_->Size() + payload_->Room();
}

bool FrameReader::StartPayload(const FrameHeader& header) {
  try {
    payload_ = header.length == 0 ? MessageBuffers::EmptyMessage()
                                  : MessageBuffers::Make(header.length, static_cast<unsigned int>(std::min<std::size_t>(
                                                                            header.length, kFirstStorage)));
  } catch (const std::bad_alloc&) {
    Fail(NoMemory(header.length));
    return false;
  }
  header_ = header;
  haveHeader_ = true;
  return true;
}

FrameReader::Status FrameReader::Fail(std::string problem) {
  problem_ = std::move(problem);
  return Status::Failed;
}

bool FrameReader::TakeBuffered(Frame& frame) {
  if (!haveHeader_) {
    if (end_ - begin_ < FrameHeader::kSize) return false;
    const unsigned char* bytes = staging_.get() + begin_;
    FrameHeader header = FrameHeader::Load(bytes);
    // Checked before the payload buffer exists: its size comes from the peer.
    if (!FrameHeader::KnownKind(bytes[4])) {
      Fail("a frame of the unknown kind " + std::to_string(bytes[4]) + " arrived");
      return false;
    }
    if (header.length > limit_) {
      Fail("a frame of " + std::to_string(header.length) + " bytes exceeds the limit of " + std::to_string(limit_) +
           " bytes");
      return false;
    }
    if (!StartPayload(header)) return false;
    begin_ += FrameHeader::kSize;
  }
  std::size_t missing = payload_->Capacity() - payload_->Size();
  std::size_t take = std::min(missing, end_ - begin_);
  if (take > 0) {
    try {
      payload_->Write(staging_.get() + begin_, static_cast<unsigned int>(take));
    } catch (const std::bad_alloc&) {
      Fail(NoMemory(header_.length));
      return false;
    }
    begin_ += take;
  }
  if (begin_ == end_) begin_ = end_ = 0;
  if (take < missing) return false;
  frame.header = header_;
  frame.payload = std::move(payload_);
  haveHeader_ = false;
  // Bytes left over belong to the next frame, which came with the same read.
  timing_ = false;
  if (InFrame()) NoteArrival();
  return true;
}

FrameReader::InPlace FrameReader::TakeInPlace(Frame& frame) {
  unsigned char head[FrameHeader::kSize];
  const ssize_t waiting = io_.Look(head, sizeof head);
  if (waiting < 0) return InPlace::Other;
  lookable_ = true;
  if (waiting == 0) return InPlace::Empty;
  if (waiting < static_cast<ssize_t>(sizeof head) || !FrameHeader::KnownKind(head[4])) return InPlace::Other;
  const FrameHeader header = FrameHeader::Load(head);
  const std::size_t after = static_cast<std::size_t>(waiting) - sizeof head;
  if (header.length > limit_ || header.length > after || header.length > kFirstStorage) return InPlace::Other;
  std::shared_ptr<ByteStream> payload;
  try {
    payload = header.length == 0 ? MessageBuffers::EmptyMessage() : MessageBuffers::Make(header.length, header.length);
  } catch (const std::bad_alloc&) {
    return InPlace::Other;
  }
  if (!io_.TakeAfter(sizeof head, header.length == 0 ? nullptr : payload->Tail(), header.length)) return InPlace::Other;
  if (header.length > 0) payload->Commit(header.length);
  frame.header = header;
  frame.payload = std::move(payload);
  drained_ = after == header.length;
  return InPlace::Taken;
}

FrameReader::Status FrameReader::Next(Frame& frame, Mode mode, const Clock::time_point* deadline) {
  if (!InFrame() && problem_.empty() && mode != Mode::BufferedOnly) {
    // A read that may wait without a deadline waits for the first bytes of the next frame here,
    // as the staged read would, and takes the frame where it lies once they come; whatever else
    // the wait ended for is the staged read's to tell. Over a stream known to be looked at, the
    // wait comes first: it returns at once when bytes are there, for less than a look.
    const bool waits = mode == Mode::Block && deadline == nullptr;
    const bool waitFirst = waits && lookable_;
    if (waitFirst) io_.Await(true, -1);
    InPlace took = TakeInPlace(frame);
    if (took == InPlace::Empty && waits && !waitFirst) {
      io_.Await(true, -1);
      took = TakeInPlace(frame);
    }
    if (took == InPlace::Taken) return Status::Frame;
  }
  for (;;) {
    if (!problem_.empty()) return Status::Failed;
    if (TakeBuffered(frame)) return Status::Frame;
    if (!problem_.empty()) return Status::Failed;
    // A frame begun and not whole: its clock runs from the read that brought its first bytes,
    // just now. One that came whole in that read needs no clock at all.
    if (InFrame()) NoteArrival();
    if (mode == Mode::BufferedOnly) return Status::Again;

    unsigned char* into = nullptr;
    std::size_t room = 0;
    bool direct = haveHeader_ && payload_->Capacity() - payload_->Size() >= kStagingSize / 2;
    if (direct) {
      // A large payload goes straight into its own buffer; no byte of the next frame is taken.
      // Its storage grows only once what it has is full: by the bytes that came, not the length.
      if (payload_->Room() == 0) {
        try {
          payload_->Reserve(1);
        } catch (const std::bad_alloc&) {
          return Fail(NoMemory(header_.length));
        }
      }
      into = payload_->Tail();
      room = payload_->Room();
    } else {
      if (begin_ > 0) {
        std::memmove(staging_.get(), staging_.get() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
      }
      into = staging_.get() + end_;
      room = kStagingSize - end_;
    }

    bool wait = true;
    const Clock::time_point due = FrameDue();
    if (mode == Mode::NoWait) {
      wait = false;
    } else if (deadline != nullptr || timing_) {
      Clock::time_point now = Clock::now();
      if (timing_ && now >= due) return Fail(Incomplete());
      if (deadline != nullptr && now >= *deadline) return Status::TimedOut;
      Clock::time_point until = deadline != nullptr ? std::min(*deadline, due) : due;
      auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
      int ready = io_.Await(true, left > 1000000 ? 1000000 : static_cast<int>(left));
      if (ready == 0) continue;  // the deadline checks above decide
      if (ready < 0 && errno != EINTR) return Fail(std::string("poll failed: ") + std::strerror(errno));
      if (ready < 0) continue;
      wait = false;
    }

    ssize_t got = io_.Receive(into, room, wait);
    const int error = errno;
    drained_ = io_.Emptied(got, room);
    if (got > 0) {
      if (direct) {
        payload_->Commit(static_cast<unsigned int>(got));
      } else {
        end_ += static_cast<std::size_t>(got);
      }
      continue;
    }
    if (got == 0) {
      if (InFrame()) return Fail("the peer closed the connection in the middle of a frame");
      return Status::Closed;
    }
    if (error == EINTR) continue;
    if (error == EAGAIN || error == EWOULDBLOCK) {
      drained_ = true;
      // All that is there has been taken: a frame still incomplete past its time fails now.
      if (Overdue()) return Fail(Incomplete());
      if (mode == Mode::NoWait) return Status::Again;
      continue;
    }
    // A peer that died resets the connection; that is a loss, not a protocol fault.
    if (error == ECONNRESET || error == EPIPE || error == ENOTCONN) return Status::Closed;
    return Fail(io_.Problem(error));
  }
}

}  // namespace zam::proglibs::ipc2
