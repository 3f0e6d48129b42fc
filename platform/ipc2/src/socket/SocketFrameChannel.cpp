#include "SocketFrameChannel.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "TransportSettings.h"

namespace zam::proglibs::ipc2 {

SocketFrameChannel::Options SocketFrameChannel::Options::Of(const TransportSettings& settings) {
  Options options;
  options.frameLimit = settings.frameLimit;
  options.frameTimeoutMs = settings.frameTimeoutMs;
  options.queueLimit = settings.queueLimit;
  // A peer that takes nothing of what waits for it (it sends requests and never reads the
  // replies) must not hold a writer, and the frames queued behind it, for ever.
  options.stallMs = settings.SendStallMs();
  options.spinUs = settings.spinUs;
  return options;
}

SocketFrameChannel::SocketFrameChannel(int fd, const Options& options)
    : fd_(fd),
      reader_(fd, options.frameLimit, options.frameTimeoutMs),
      writer_(fd, options.queueLimit, options.stallMs),
      readSpin_(options.spinUs, &frames_),
      watchSpin_(options.spinUs, &frames_, true) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0) {
    peer_ = CallerIdentity{credentials.uid, credentials.gid, credentials.pid, {}};
  } else {
    peer_ = CallerIdentity{static_cast<uid_t>(-1), static_cast<gid_t>(-1), 0, {}};
  }
}

SocketFrameChannel::SocketFrameChannel(int fd, std::unique_ptr<StreamIo> session, const Options& options)
    : fd_(fd),
      session_(std::move(session)),
      peer_{static_cast<uid_t>(-1), static_cast<gid_t>(-1), 0, {}},
      reader_(*session_, options.frameLimit, options.frameTimeoutMs),
      writer_(*session_, options.queueLimit, options.stallMs),
      readSpin_(options.spinUs, &frames_),
      watchSpin_(options.spinUs, &frames_, true) {}

SocketFrameChannel::~SocketFrameChannel() { ::close(fd_); }

FrameChannel::ReadStatus SocketFrameChannel::Read(Frame& frame, ReadMode mode, const Clock::time_point* deadline) {
  ReadStatus status = ReadStatus::Again;
  if (mode != ReadMode::Block || !SpinRead(frame, deadline, status)) status = reader_.Next(frame, mode, deadline);
  if (status == ReadStatus::Frame) frames_.store(frames_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  return status;
}

bool SocketFrameChannel::Look() const {
  // Whether the socket holds bytes (or its end), not whether new ones came: the turn that
  // spins has read it empty before.
  pollfd socket{fd_, POLLIN, 0};
  return ::poll(&socket, 1, 0) > 0;
}

bool SocketFrameChannel::LookForNews() {
  const std::chrono::microseconds spin = watchSpin_.Next();
  cutBack_.Note(watchSpin_);
  if (spin.count() == 0) return false;
  // What came while this thread served is no spin's news.
  if (Look()) return true;
  const Clock::time_point started = Clock::now();
  const Clock::time_point until = started + spin;
  Clock::time_point now = started;
  for (;;) {
    if (Look()) {
      watchSpin_.Spent(now - started);
      watchSpin_.Heard();
      return true;
    }
    now = Clock::now();
    if (now >= until) break;
  }
  watchSpin_.Spent(now - started);
  watchSpin_.RanOut();
  return false;
}

bool SocketFrameChannel::SpinRead(Frame& frame, const Clock::time_point* deadline, ReadStatus& status) {
  const std::chrono::microseconds spin = readSpin_.Next();
  cutBack_.Note(readSpin_);
  if (spin.count() == 0) return false;
  const Clock::time_point started = Clock::now();
  Clock::time_point until = started + spin;
  if (deadline != nullptr) until = std::min(until, *deadline);
  Clock::time_point now = started;
  for (;;) {
    status = reader_.Next(frame, ReadMode::NoWait, nullptr);
    if (status != ReadStatus::Again) {
      readSpin_.Spent(now - started);
      readSpin_.Heard();
      return true;
    }
    now = Clock::now();
    if (now >= until) break;
  }
  readSpin_.Spent(now - started);
  readSpin_.RanOut();
  return false;
}

FrameChannel::WriteResult SocketFrameChannel::Write(const FrameHeader& header, const unsigned char* payload,
                                                    std::size_t size, WriteMode mode) {
  return writer_.Write(header, payload, size, mode);
}

bool SocketFrameChannel::SpinForNews() { return watchSpin_.Spins() ? LookForNews() : Look(); }

bool SocketFrameChannel::WillSpin() {
  // Without spinning, SpinForNews still looks once.
  if (!watchSpin_.Spins()) return true;
  const bool granted = watchSpin_.Grants();
  cutBack_.Note(watchSpin_);
  return granted;
}

void SocketFrameChannel::Shutdown() {
  // Wakes a thread blocked reading; the descriptor itself stays until the object goes.
  ::shutdown(fd_, SHUT_RDWR);
}

}  // namespace zam::proglibs::ipc2
