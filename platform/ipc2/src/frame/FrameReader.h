#ifndef IPC2_SRC_FRAMEREADER_H
#define IPC2_SRC_FRAMEREADER_H

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "Frame.h"
#include "StagingPages.h"
#include "StreamIo.h"

namespace zam::proglibs::ipc2 {

// FrameReader: cuts the byte stream of one socket into frames. Reads go into a staging buffer,
// so that one read usually brings a whole small frame (or several); each payload gets its own
// buffer of exactly its length, and a large payload is read straight into it. Over a stream
// whose bytes can be looked at where they lie (shared memory), a frame that waits whole there
// skips the staging: its header is copied out and checked, and its payload copied once.
//
// A frame in progress survives between calls: a reader may stop when no more bytes are there
// and another thread may go on later. The header is checked before anything is allocated for
// the payload: a length above the limit or an unknown kind fails at once. The payload's storage
// then grows as its bytes arrive (at first at most kFirstStorage, doubled as it fills), so that
// a peer that declares large frames and sends little of them costs little memory; storage that
// cannot be had fails the stream (std::bad_alloc never leaves Next).
//
// A frame must arrive whole within frameTimeoutMs of its first byte (0: no limit), so that a
// peer that sends half a frame and waits cannot hold the connection's reader: a Block read
// waits no longer than that, and any read that finds the frame still incomplete after it fails.
// FrameDue tells a reader that stopped when the frame in progress runs out of time.
//
// Threads: one thread at a time (the connection's reader role); the socket, or the StreamIo
// given, is not owned.
class FrameReader {
 public:
  enum class Status {
    Frame,     // a whole frame was taken
    Again,     // no whole frame yet (only in NoWait and BufferedOnly)
    TimedOut,  // the deadline passed first
    Closed,    // the peer went away between frames
    Failed,    // the stream cannot go on: Problem() says why
  };
  enum class Mode {
    Block,         // wait for a whole frame (until the deadline, when one is given)
    NoWait,        // read what the socket has, never wait
    BufferedOnly,  // take a frame only from bytes already read
  };
  using Clock = std::chrono::steady_clock;

  // The most storage a payload gets before its bytes come.
  static constexpr std::size_t kFirstStorage = 64 * 1024;

  FrameReader(int fd, unsigned int limit, int frameTimeoutMs = 0);
  // Reads through io, which must outlive the reader.
  FrameReader(StreamIo& io, unsigned int limit, int frameTimeoutMs = 0);

  // The largest payload taken from the next header on; the hellos read their first frame
  // under a small limit of their own (Hello::kMostSize).
  void SetLimit(unsigned int limit) { limit_ = limit; }
  unsigned int Limit() const { return limit_; }

  Status Next(Frame& frame, Mode mode, const Clock::time_point* deadline = nullptr);
  const std::string& Problem() const { return problem_; }
  // True while part of a frame has been read: the peer is in the middle of sending.
  bool InFrame() const { return haveHeader_ || end_ > begin_; }
  // True when the socket had nothing more after the last read: it took less than it could, or
  // found nothing. A reader that stops while this is false may leave bytes that nobody is told
  // about again.
  bool Drained() const { return drained_; }
  // True while bytes read wait in the staging buffer (what a BufferedOnly read can take).
  bool Buffered() const { return end_ > begin_; }
  // When the frame in progress runs out of time; Clock::time_point::max() when there is none or
  // frames have no time limit.
  Clock::time_point FrameDue() const;
  // The bytes of storage held for the payload in progress (0 between frames).
  std::size_t Held() const;
  // The bytes of the frame in progress read so far (0 between frames).
  std::size_t Progress() const {
    return (end_ - begin_) + (haveHeader_ ? FrameHeader::kSize + payload_->Size() : 0);
  }
  // Between frames, with nothing staged: the staging buffer's pages go from resident memory
  // until the next read (a reader at rest).
  void Rest();

 private:
  static constexpr std::size_t kStagingSize = StagingPages::kBufferSize;

  enum class InPlace { Taken, Empty, Other };
  // Between frames, nothing staged: a frame that waits whole in the stream (StreamIo::Look) is
  // taken straight from there into its payload, checked as TakeBuffered checks it. Empty:
  // nothing waits; Other: anything else (part of a frame, a large one, one that fails, a stream
  // that cannot look), which the staged read sees to.
  InPlace TakeInPlace(Frame& frame);
  // Moves bytes from the staging buffer into the frame in progress; true once it is whole.
  bool TakeBuffered(Frame& frame);
  // The payload buffer of header, or a failure when there is no memory for it.
  bool StartPayload(const FrameHeader& header);
  Status Fail(std::string problem);
  // After bytes arrived: the first byte of a frame starts its clock.
  void NoteArrival();
  bool Overdue() const;
  std::string Incomplete() const;

  SocketStreamIo socket_;  // when made for a socket
  StreamIo& io_;
  unsigned int limit_;
  const int frameTimeoutMs_;
  bool timing_ = false;  // a frame is in progress and its clock runs
  Clock::time_point startedAt_;
  // Whole pages from StagingPages rather than from the heap: a server that had many connections
  // at once gives these pages back as they end, where freed heap pages would stay with the process.
  struct GiveBack {
    void operator()(unsigned char* staging) const;
  };
  std::unique_ptr<unsigned char, GiveBack> staging_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool haveHeader_ = false;
  FrameHeader header_;
  std::shared_ptr<ByteStream> payload_;
  std::string problem_;
  bool drained_ = true;
  bool lookable_ = false;  // the stream has answered a look (StreamIo::Look)
};

}  // namespace zam::proglibs::ipc2

#endif  // IPC2_SRC_FRAMEREADER_H
