#ifndef IPC2_SRC_MEMORYFRAMECHANNEL_H
#define IPC2_SRC_MEMORYFRAMECHANNEL_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "EngineClock.h"
#include "FrameChannel.h"

namespace zam::proglibs::ipc2 {

// MemoryFrameChannel: a FrameChannel whose peer is code of this process: frames are fed in and
// what is written is taken out through its FarEnd, with no socket and no bytes in between. For
// tests and fuzz targets that drive a CallEngine frame by frame. A fed frame above the read
// limit fails the stream, as a socket's reader fails it.
// Its watch is a descriptor of its own (an eventfd, readable while fed frames wait or either end
// has closed), so that its engine is watched by the process's reactor as over a socket.
// Threads: as FrameChannel; the far end may be used from any thread. Lifetime: the far end is
// shared, so that it outlives the channel, which its engine owns.
class MemoryFrameChannel final : public FrameChannel {
 public:
  class FarEnd {
   public:
    // Throws std::system_error when the system gives no descriptor for its watch.
    FarEnd();
    ~FarEnd();
    FarEnd(const FarEnd&) = delete;
    FarEnd& operator=(const FarEnd&) = delete;

    // One frame arrives at the channel.
    void Feed(const FrameHeader& header, const std::vector<unsigned char>& payload);
    // The same, from a frame's fields and a text as its payload.
    void Feed(FrameKind kind, std::uint32_t callId, std::uint32_t chainId, const std::string& payload);
    // The peer closes its end: reads find the end of stream once the fed frames are taken.
    void Close();
    // The frames written since the last take, in order; waits at most within for the first.
    std::vector<Frame> TakeWritten(std::chrono::milliseconds within = std::chrono::milliseconds(0));
    // The channel was shut down by its engine.
    bool ShutDown() const;

   private:
    friend class MemoryFrameChannel;
    // Under lock_: the watch's descriptor readable exactly while there is something to read.
    void NoteReadable();
    const int readable_;  // an eventfd
    bool signalled_ = false;
    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::deque<Frame> incoming_;
    std::vector<Frame> written_;
    bool peerClosed_ = false;
    bool shutDown_ = false;
  };

  // clock: the one of its engine, whose read deadlines it keeps; empty: the steady clock.
  MemoryFrameChannel(unsigned int readLimit, CallerIdentity peer, std::shared_ptr<EngineClock> clock = nullptr);

  std::shared_ptr<FarEnd> Far() const { return far_; }

  ReadStatus Read(Frame& frame, ReadMode mode, const Clock::time_point* deadline) override;
  const std::string& ReadProblem() const override { return problem_; }
  bool Drained() const override;
  Clock::time_point FrameDue() const override { return Clock::time_point::max(); }
  void SetReadLimit(unsigned int limit) override { readLimit_ = limit; }
  unsigned int ReadLimit() const override { return readLimit_; }

  WriteResult Write(const FrameHeader& header, const unsigned char* payload, std::size_t size,
                    WriteMode mode) override;
  WriteResult Flush() override;

  int WatchDescriptor() const override { return far_->readable_; }

  void Shutdown() override;
  const CallerIdentity& Peer() const override { return peer_; }

 private:
  const std::shared_ptr<FarEnd> far_ = std::make_shared<FarEnd>();
  const CallerIdentity peer_;
  const std::shared_ptr<EngineClock> clock_;
  unsigned int readLimit_;   // the reader's alone, as FrameReader's limit
  std::string problem_;      // the reader's alone
};

}  // namespace zam::proglibs::ipc2

#endif  // IPC2_SRC_MEMORYFRAMECHANNEL_H
