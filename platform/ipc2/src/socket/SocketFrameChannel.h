#ifndef IPC2_SRC_SOCKETFRAMECHANNEL_H
#define IPC2_SRC_SOCKETFRAMECHANNEL_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "FrameChannel.h"
#include "FrameReader.h"
#include "FrameWriter.h"
#include "SpinBudget.h"
#include "StreamIo.h"

namespace zam::proglibs::ipc2 {

class TransportSettings;

// SocketFrameChannel: a FrameChannel over one connected Unix stream socket. Frames are read by
// a FrameReader and written by a FrameWriter. The socket is the watch (WatchDescriptor): the
// channel costs no descriptor beside it.
// The peer is the socket's credentials (SO_PEERCRED); without them, nobody of this machine's
// users rather than a guess.
// Over a session (a StreamIo such as TLS over TCP) the frames go through the session and the
// peer is who the session found; the watch and the shutdown are still the socket's.
// A read that waits (a caller for its reply) first takes what comes without sleeping, for up to
// spinUs (see SpinBudget), so that a quick answer needs no wake-up; so does SpinForNews (a
// thread that has just served, for the next request), which looks at the socket itself.
// A spin for news that brought no whole frame counts as one that ran out (SpinBudget), and those
// spins are paid for by the whole frames read (their share), so that a peer that paces its bytes
// or its frames just inside the spin does not keep a serving thread spinning.
// Threads: as FrameChannel. Lifetime: owns the socket, closed with the object, and the session.
class SocketFrameChannel final : public FrameChannel {
 public:
  struct Options {
    unsigned int frameLimit = 0;
    int frameTimeoutMs = 0;  // a frame must arrive whole within it; 0: no limit
    std::size_t queueLimit = 0;  // FrameWriter's bound on what waits to be sent; 0: none
    int stallMs = 0;  // a frame that cannot be sent within it fails; 0: no limit
    int spinUs = 0;   // how long a read that waits, and a spin for news, spin; 0: none

    static Options Of(const TransportSettings& settings);
  };

  // Takes over fd.
  SocketFrameChannel(int fd, const Options& options);
  // Takes over fd and session, a stream over fd; the peer is nobody of this machine's users
  // until SetPeer.
  SocketFrameChannel(int fd, std::unique_ptr<StreamIo> session, const Options& options);
  ~SocketFrameChannel() override;
  SocketFrameChannel(const SocketFrameChannel&) = delete;
  SocketFrameChannel& operator=(const SocketFrameChannel&) = delete;

  ReadStatus Read(Frame& frame, ReadMode mode, const Clock::time_point* deadline) override;
  const std::string& ReadProblem() const override { return reader_.Problem(); }
  bool Drained() const override { return reader_.Drained(); }
  bool MayHaveBuffered() const override { return reader_.Buffered(); }
  Clock::time_point FrameDue() const override { return reader_.FrameDue(); }
  std::size_t FrameProgress() const override { return reader_.Progress(); }
  void SetReadLimit(unsigned int limit) override { reader_.SetLimit(limit); }
  unsigned int ReadLimit() const override { return reader_.Limit(); }
  void Rest() override { reader_.Rest(); }

  WriteResult Write(const FrameHeader& header, const unsigned char* payload, std::size_t size,
                    WriteMode mode) override;
  WriteResult Flush() override { return writer_.Flush(); }

  bool SpinForNews() override;
  bool WillSpin() override;
  int WatchDescriptor() const override { return fd_; }

  void Shutdown() override;
  const CallerIdentity& Peer() const override { return peer_; }
  bool TakeSpinCutBack() override { return cutBack_.Take(); }
  // Who the session found at the other end; before anything of the peer is served.
  void SetPeer(CallerIdentity peer) { peer_ = std::move(peer); }
  // The socket, for a channel that keeps it beside another way of carrying frames.
  int Descriptor() const { return fd_; }

 private:
  // Whether the socket holds bytes (or its end), once, without sleeping.
  bool Look() const;
  // A Block read's spin: true with status when it found more than nothing.
  bool SpinRead(Frame& frame, const Clock::time_point* deadline, ReadStatus& status);
  // The spin for news, when its budget grants one: true when the socket had news.
  bool LookForNews();

  const int fd_;
  const std::unique_ptr<StreamIo> session_;
  CallerIdentity peer_;
  FrameReader reader_;
  FrameWriter writer_;
  // The whole frames read, which pay for the spins (written by the reader role only).
  std::atomic<std::uint64_t> frames_{0};
  SpinBudget readSpin_;   // the reader role's
  SpinBudget watchSpin_;  // SpinForNews'
  SpinCutBack cutBack_;
};

}  // namespace zam::proglibs::ipc2

#endif  // IPC2_SRC_SOCKETFRAMECHANNEL_H
