#ifndef IPC2_SRC_SOCKETFRAMECHANNEL_H
#define IPC2_SRC_SOCKETFRAMECHANNEL_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "FrameChannel.h"
#include "FrameReader.h"
#include "FrameWriter.h"
#include "SpinBudget.h"
#include "StreamIo.h"

struct epoll_event;

namespace zam::proglibs::ipc2 {

class TransportSettings;

// SocketFrameChannel: a FrameChannel over one connected Unix stream socket. Frames are read by
// a FrameReader and written by a FrameWriter. The watch is an epoll set per watching place, each
// of the socket and an eventfd (for Wake), edge-triggered; the socket is in them exclusively, so
// that the kernel wakes one watcher per arrival, and in the order of the places.
// The sets and the eventfd are made at the first WaitForNews that needs them (the first place's
// set and the eventfd for either place, the second's for the second), so that a channel the
// process's reactor watches (WatchDescriptor) costs the socket alone: its SpinForNews looks at
// the socket itself, and a Wake before any wait only makes the first wait return at once, as a
// written eventfd would. A set that cannot be made makes the channel unwatchable: WatchProblem
// says why, WaitForNews returns news and the next Read fails with that problem, so that the
// engine closes the connection with a report.
// The peer is the socket's credentials (SO_PEERCRED); without them, nobody of this machine's
// users rather than a guess.
// Over a session (a StreamIo such as TLS over TCP) the frames go through the session and the
// peer is who the session found; the watch and the shutdown are still the socket's.
// A read that waits (a caller for its reply) first takes what comes without sleeping, for up to
// spinUs (see SpinBudget), so that a quick answer needs no wake-up; not while a watcher sleeps,
// whom the kernel would wake for what the spinning reader takes. So does the first place's
// watcher (a serving thread waiting for the next request). The kernel wakes only sleepers: it
// would wake the second place's watcher for each arrival while the first spins, so the socket
// leaves the second place's set for the spin and is put back once the first place is empty
// again (after the read that emptied the socket, when the first place left with news) or
// before the first place's watcher sleeps.
// A spin whose news brought no whole frame counts as one that ran out (SpinBudget), and the
// first place's spins are paid for by the whole frames read (its share), so that a peer that
// paces its bytes or its frames just inside the spin does not keep a serving thread spinning.
// Threads: as FrameChannel. Lifetime: owns the socket, closed with the object, and the session;
// the sets and the eventfd, once made, also go with the object.
class SocketFrameChannel final : public FrameChannel {
 public:
  struct Options {
    unsigned int frameLimit = 0;
    int frameTimeoutMs = 0;  // a frame must arrive whole within it; 0: no limit
    std::size_t queueLimit = 0;  // FrameWriter's bound on what waits to be sent; 0: none
    int stallMs = 0;  // a frame that cannot be sent within it fails; 0: no limit
    int spinUs = 0;   // how long a read that waits, and the first watcher, spin first; 0: none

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
  const std::string& ReadProblem() const override;
  bool Drained() const override { return reader_.Drained(); }
  bool MayHaveBuffered() const override { return reader_.Buffered(); }
  Clock::time_point FrameDue() const override { return reader_.FrameDue(); }
  void SetReadLimit(unsigned int limit) override { reader_.SetLimit(limit); }
  unsigned int ReadLimit() const override { return reader_.Limit(); }
  void Rest() override { reader_.Rest(); }

  WriteResult Write(const FrameHeader& header, const unsigned char* payload, std::size_t size,
                    WriteMode mode) override;
  WriteResult Flush() override { return writer_.Flush(); }

  std::string WatchProblem() const override;
  bool WaitForNews(unsigned int place, int timeoutMs) override;
  bool SpinForNews() override;
  void Wake() override;
  int WatchDescriptor() const override { return fd_; }

  void Shutdown() override;
  const CallerIdentity& Peer() const override { return peer_; }
  bool TakeSpinCutBack() override { return cutBack_.Take(); }
  // Who the session found at the other end; before anything of the peer is served.
  void SetPeer(CallerIdentity peer) { peer_ = std::move(peer); }
  // The socket, for a channel that keeps it beside another way of carrying frames.
  int Descriptor() const { return fd_; }

 private:
  // The sets of the places up to place, made once each: false when the channel cannot be
  // watched (WatchProblem).
  bool MakeSets(unsigned int place);
  void MakeSet(unsigned int place);
  // A set or the eventfd could not be made, for error (an errno).
  void Unwatchable(int error);
  // The first place's look for news, once, without sleeping: in its set, or with sets false at
  // the socket itself (a channel the reactor watches, which may have no set). As epoll_wait.
  int Look(epoll_event* events, int room, bool sets);
  // A Block read's spin: true with status when it found more than nothing.
  bool SpinRead(Frame& frame, const Clock::time_point* deadline, ReadStatus& status);
  // The first place's spin for news, when its budget grants one: what Look gave; 0 when
  // nothing came, and timeoutMs (when not -1) is then what is left of it. sets: the look is in
  // the first place's set and the socket leaves the second place's set for the spin (a
  // WaitForNews); else the look is at the socket (SpinForNews).
  int LookForNews(epoll_event* events, int room, int& timeoutMs, bool sets);
  // Under watchLock_: takes the socket out of the second place's set, or puts it back; before
  // that set is made, what it takes when made.
  void SecondTakesNews(bool takes);
  // After a read: puts the socket back into the second place's set when the first place's
  // watcher left with news and the socket is now empty.
  void RestoreSecondAfterRead();

  const int fd_;
  const std::unique_ptr<StreamIo> session_;
  // Made at their first need (MakeSets); epollFds_[1] is written under watchLock_.
  std::once_flag made_[kWatchers];
  int epollFds_[kWatchers] = {-1, -1};
  std::atomic<int> wakeFd_{-1};
  // A Wake came before the eventfd was made: the eventfd starts written.
  std::atomic<bool> wakeOwed_{false};
  // Set once, after unwatchable_ is written for good.
  std::atomic<bool> watchFailed_{false};
  std::string unwatchable_;
  CallerIdentity peer_;
  FrameReader reader_;
  FrameWriter writer_;
  // The whole frames read, which pay for the spins (written by the reader role only).
  std::atomic<std::uint64_t> frames_{0};
  SpinBudget readSpin_;   // the reader role's
  SpinBudget watchSpin_;  // the first place's
  SpinCutBack cutBack_;
  std::atomic<unsigned int> watchersAsleep_{0};
  // The second place's part in the socket's news, under watchLock_; restoreOwed_ is also looked
  // at without it, and set only under it.
  std::mutex watchLock_;
  bool firstWatched_ = false;
  bool secondOut_ = false;
  std::atomic<bool> restoreOwed_{false};
};

}  // namespace zam::proglibs::ipc2

#endif  // IPC2_SRC_SOCKETFRAMECHANNEL_H
