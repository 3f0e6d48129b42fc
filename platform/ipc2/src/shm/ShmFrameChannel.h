#ifndef IPC2_SRC_SHMFRAMECHANNEL_H
#define IPC2_SRC_SHMFRAMECHANNEL_H

#include <atomic>
#include <memory>
#include <string>

#include "FrameChannel.h"
#include "FrameReader.h"
#include "FrameWriter.h"
#include "ShmLane.h"
#include "SocketFrameChannel.h"

namespace zam::proglibs::ipc2 {

class ShmRegion;
class TransportSettings;

// ShmFrameChannel: a lane that starts on its Unix socket, as a SocketFrameChannel, and may move
// into shared memory once the hellos have agreed on it (ShmNegotiation): from MoveTo on, frames
// are read and written through a ShmLane by a FrameReader and a FrameWriter of its own, the
// same framing as on the socket, and the spin for news is the lane's. The socket stays open beside the
// lane: its end of stream tells that the peer has gone, and Shutdown ends it, so that the peer
// learns of this end's going the same way.
// Threads: as FrameChannel; MoveTo only while no other thread uses the channel (within the
// greeting, before the engine starts serving). Lifetime: owns the socket and the region.
class ShmFrameChannel final : public FrameChannel {
 public:
  struct Options {
    SocketFrameChannel::Options socket;
    int spinUs = 0;  // how long a waiter spins on the ring before it sleeps
    int sliceMs = ShmLane::kSliceMs;  // see ShmLane
    int parkUs = ShmLane::kParkUs;    // likewise

    static Options Of(const TransportSettings& settings);
  };

  // Takes over fd.
  ShmFrameChannel(int fd, const Options& options);
  ShmFrameChannel(const ShmFrameChannel&) = delete;
  ShmFrameChannel& operator=(const ShmFrameChannel&) = delete;

  // From here on frames go through region; server: which end of it this is.
  void MoveTo(std::unique_ptr<ShmRegion> region, bool server);
  bool InSharedMemory() const { return lane_ != nullptr; }
  int Socket() const { return socket_.Descriptor(); }

  ReadStatus Read(Frame& frame, ReadMode mode, const Clock::time_point* deadline) override;
  const std::string& ReadProblem() const override;
  bool Drained() const override;
  bool MayHaveBuffered() const override;
  Clock::time_point FrameDue() const override;
  std::size_t FrameProgress() const override { return lane_ ? reader_->Progress() : socket_.FrameProgress(); }
  void SetReadLimit(unsigned int limit) override;
  unsigned int ReadLimit() const override;

  WriteResult Write(const FrameHeader& header, const unsigned char* payload, std::size_t size,
                    WriteMode mode) override;
  WriteResult Flush() override;

  // The socket, in both phases: in shared memory it is readable when the peer has gone or sends
  // a wake (ShmLane).
  int WatchDescriptor() const override { return socket_.WatchDescriptor(); }
  bool SpinForNews() override;
  bool WillSpin() override;
  bool WillPark() override { return lane_ && lane_->WillPark(); }
  bool ParkForNews(const std::atomic<bool>& cut) override { return lane_ && lane_->ParkForNews(cut); }
  void Wake() override {
    if (lane_) lane_->Wake();
  }
  bool BeforeWatch() override;
  void Rest() override;

  void Shutdown() override;
  const CallerIdentity& Peer() const override { return socket_.Peer(); }
  bool TakeSpinCutBack() override;

 private:
  // After a write failed: a fault of the peer seen on the writing side is reported once, as
  // the reading side's are by the engine.
  WriteResult Wrote(WriteResult result) {
    if (result == WriteResult::Lost) ReportLost();
    return result;
  }
  void ReportLost();

  SocketFrameChannel socket_;
  const Options options_;
  std::unique_ptr<ShmLane> lane_;
  std::unique_ptr<FrameReader> reader_;
  std::unique_ptr<FrameWriter> writer_;
  std::atomic<bool> reported_{false};
  // The reader role's (see Drained): the lane has been read once.
  bool readInLane_ = false;
};

}  // namespace zam::proglibs::ipc2

#endif  // IPC2_SRC_SHMFRAMECHANNEL_H
