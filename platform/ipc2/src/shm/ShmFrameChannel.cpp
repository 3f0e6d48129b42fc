#include "ShmFrameChannel.h"

#include "Report.h"
#include "ShmRegion.h"
#include "TransportSettings.h"

namespace zam::proglibs::ipc2 {

ShmFrameChannel::Options ShmFrameChannel::Options::Of(const TransportSettings& settings) {
  Options options;
  options.socket = SocketFrameChannel::Options::Of(settings);
  options.spinUs = settings.spinUs;
  return options;
}

ShmFrameChannel::ShmFrameChannel(int fd, const Options& options) : socket_(fd, options.socket), options_(options) {}

void ShmFrameChannel::MoveTo(std::unique_ptr<ShmRegion> region, bool server) {
  lane_ = std::make_unique<ShmLane>(std::move(region), server, socket_.Descriptor(), options_.spinUs, options_.sliceMs,
                                    options_.parkUs);
  reader_ = std::make_unique<FrameReader>(*lane_, socket_.ReadLimit(), options_.socket.frameTimeoutMs);
  writer_ = std::make_unique<FrameWriter>(*lane_, options_.socket.queueLimit, options_.socket.stallMs);
}

FrameChannel::ReadStatus ShmFrameChannel::Read(Frame& frame, ReadMode mode, const Clock::time_point* deadline) {
  if (!lane_) return socket_.Read(frame, mode, deadline);
  readInLane_ = true;
  // A caller that waits for its reply spins or sleeps on the ring: the peer sends no wake for
  // what it reads itself (ShmLane), and the reactor's arming stays as it is.
  ReadStatus status = reader_->Next(frame, mode, deadline);
  if (status == ReadStatus::Frame) lane_->TookFrame();
  return status;
}

bool ShmFrameChannel::TakeSpinCutBack() { return lane_ ? lane_->TakeCutBack() : socket_.TakeSpinCutBack(); }

const std::string& ShmFrameChannel::ReadProblem() const {
  return lane_ ? reader_->Problem() : socket_.ReadProblem();
}

bool ShmFrameChannel::Drained() const {
  // Until the first read the ring is unseen: the peer may have written into it before this end
  // moved, with nobody armed to wake, and the reader role looks before it lets go.
  return lane_ ? readInLane_ && reader_->Drained() : socket_.Drained();
}

bool ShmFrameChannel::MayHaveBuffered() const { return lane_ ? reader_->Buffered() : socket_.MayHaveBuffered(); }

FrameChannel::Clock::time_point ShmFrameChannel::FrameDue() const {
  return lane_ ? reader_->FrameDue() : socket_.FrameDue();
}

void ShmFrameChannel::SetReadLimit(unsigned int limit) {
  if (lane_) {
    reader_->SetLimit(limit);
  } else {
    socket_.SetReadLimit(limit);
  }
}

unsigned int ShmFrameChannel::ReadLimit() const { return lane_ ? reader_->Limit() : socket_.ReadLimit(); }

FrameChannel::WriteResult ShmFrameChannel::Write(const FrameHeader& header, const unsigned char* payload,
                                                 std::size_t size, WriteMode mode) {
  if (!lane_) return socket_.Write(header, payload, size, mode);
  return Wrote(writer_->Write(header, payload, size, mode));
}

FrameChannel::WriteResult ShmFrameChannel::Flush() {
  if (!lane_) return socket_.Flush();
  return Wrote(writer_->Flush());
}

void ShmFrameChannel::ReportLost() {
  std::string problem = lane_->Problem();
  if (!problem.empty() && !reported_.exchange(true)) {
    IPC2_REPORT_FATAL("zam::proglibs::ipc2::ShmFrameChannel::Write", "A shared-memory lane of process %d is closed: %s",
                      static_cast<int>(Peer().pid), problem.c_str());
  }
}

bool ShmFrameChannel::SpinForNews() { return lane_ ? lane_->SpinForNews() : socket_.SpinForNews(); }

bool ShmFrameChannel::WillSpin() { return lane_ ? lane_->WillSpin() : socket_.WillSpin(); }

bool ShmFrameChannel::BeforeWatch() { return lane_ ? lane_->BeforeWatch() : socket_.BeforeWatch(); }

void ShmFrameChannel::Rest() {
  socket_.Rest();
  if (!lane_) return;
  reader_->Rest();
  lane_->Rest();
}

void ShmFrameChannel::Shutdown() {
  if (lane_) lane_->Shutdown();
  // The peer learns of this end's going from the socket, in shared memory as well.
  socket_.Shutdown();
}

}  // namespace zam::proglibs::ipc2
