#ifndef IPC2_SRC_SHMLANE_H
#define IPC2_SRC_SHMLANE_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "LeanMutex.h"
#include "ShmRegion.h"
#include "ShmRing.h"
#include "SpinBudget.h"
#include "StreamIo.h"

namespace zam::proglibs::ipc2 {

// ShmLane: one end of a shared-memory lane as a StreamIo: it reads one ring of its ShmRegion and
// writes the other (a server reads ring 0, a client ring 1), beside the lane's socket, which
// carries nothing any more but tells when the peer has gone (its end of stream).
//
// Waiting: a reader (or a writer without room) spins up to spinUs on the ring, then sleeps on the
// ring's futex word. The other side wakes a sleeper with one futex wake, and makes no system call
// while nobody sleeps. The peer's going (SIGKILL included) ends every wait at once: ShmHangups
// watches the socket and wakes the sleepers; in case it cannot, each sleep is also cut in slices
// of kSliceMs, after each of which the waiter looks at the socket itself.
// News that brought no whole frame (the channel above tells each one taken: TookFrame) counts as
// a spin that ran out (SpinBudget), for the reader and for the spin for news (SpinForNews, which
// never sleeps); the spins for news are also paid for by those frames, so that a peer that paces
// its bytes or frames just inside the spin does not keep a thread of this end spinning. A
// writer's spin for room backs off as SpinBudget's does.
//
// Parked (ParkForNews): a serving thread that may not spin sleeps on the ring as its watcher,
// up to parkUs, and the peer's next publish wakes it with one futex wake (the watcher's word),
// as a sleeping reader is woken, with no wake byte and no reactor. The park's length is a
// SpinBudget of its own (without a share): parks that run out back off as spins do. A park
// whose news came within a spin's length tells the spin's budget that a spin would have found
// them, so that a peer that answers quickly again is spun for again.
//
// At rest (BeforeWatch): the engine gives the lane back to the process's reactor, which watches
// the socket; the lane sets its ring's armed word (ShmRing), and the peer's next publish sends
// one wake byte (kWakeByte) on the socket, so that no thread of this end waits on the ring. The
// word is taken back when a thread watches the ring for news again (SpinForNews); a wake byte
// sent meanwhile is drained at the next look at the socket, at the latest before the next
// arming. A read that waits (a caller's, for its reply) leaves the arming as it is: the peer
// sends no wake while that reader spins or sleeps on the ring (ShmRing::TakeArmed), so that a
// call on a watched lane costs no more than one on a lane nobody watches. The lane starts
// armed: a peer's first frames wake a reactor that watches from the start.
//
// The peer is hostile: an index out of range, or bytes on the socket other than wake bytes, fail
// the lane for good (Problem says why); Receive and Send then fail with EPROTO. A look at the
// socket reads at most kMostWakeBytes, so that a peer that floods it with wakes buys one look
// (and at most one turn of the engine) per kMostWakeBytes it sends. A peer that keeps bumping a futex word
// wakes a waiter at most about once a millisecond after kIdleWakes wakes for nothing.
// Threads: as StreamIo; SpinForNews and ParkForNews (and WillSpin, WillPark before them) on one
// thread at a time; BeforeWatch, Wake and Shutdown on any thread.
class ShmLane final : public StreamIo {
 public:
  static constexpr int kSliceMs = 500;
  static constexpr unsigned int kIdleWakes = 64;
  static constexpr unsigned char kWakeByte = 0x57;
  static constexpr std::size_t kMostWakeBytes = 64;
  // Long enough to span a peer's gap between requests under load, short enough that a lane
  // gone quiet holds its thread only briefly (the pool ends a park whenever others want it).
  static constexpr int kParkUs = 2000;

  // socket is not owned; it must outlive the lane. sliceMs: the longest sleep between looks at
  // the socket (a test sets it long, so that a missed wake shows); parkUs: the longest park.
  ShmLane(std::unique_ptr<ShmRegion> region, bool server, int socket, int spinUs, int sliceMs = kSliceMs,
          int parkUs = kParkUs);
  ~ShmLane() override;
  ShmLane(const ShmLane&) = delete;
  ShmLane& operator=(const ShmLane&) = delete;

  ssize_t Receive(unsigned char* into, std::size_t room, bool wait) override;
  ssize_t Send(const iovec* parts, int count, bool wait) override;
  bool Emptied(ssize_t got, std::size_t room) const override {
    return got >= 0 && static_cast<std::size_t>(got) < room;
  }
  int Await(bool reading, int timeoutMs) override;
  std::string Problem(int error) const override;

  // As FrameChannel::SpinForNews: the spin on the ring, then a look at the socket.
  bool SpinForNews();
  // As FrameChannel's WillSpin, WillPark, ParkForNews and Wake.
  bool WillSpin();
  bool WillPark() { return parkWait_.Grants(); }
  bool ParkForNews(const std::atomic<bool>& cut);
  void Wake() { ShmRing::Signal(in_.WatchSignal()); }
  // As FrameChannel::BeforeWatch: arms the ring; true (not armed) when news is there already,
  // or the lane has ended.
  bool BeforeWatch();
  // As FrameChannel::Rest.
  void Rest() { region_->Rest(); }
  // Ends every wait; later reads find the end of the stream, later writes fail.
  void Shutdown();
  // Why the lane cannot go on, empty while it can.
  std::string Problem() const;
  // The reader role: a whole frame was taken from the lane.
  void TookFrame() { frames_.store(frames_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed); }
  // As FrameChannel::TakeSpinCutBack.
  bool TakeCutBack() { return cutBack_.Take(); }

 private:
  using Clock = std::chrono::steady_clock;
  enum class Wait { Ready, TimedOut, Ended };

  // Spins (as budget grants; counted in spinning) and then sleeps on signal (counted in asleep),
  // until ready() or the end; deadline null: no limit; budget null: no spin; sleep false: after
  // the spin it looks once more and returns (TimedOut).
  template <typename Ready>
  Wait WaitFor(Ready ready, std::uint32_t* signal, std::uint32_t* asleep, std::uint32_t* spinning,
               const Clock::time_point* deadline, SpinBudget* budget, bool sleep = true);
  // A thread watches the ring for news (SpinForNews): the armed word is taken back (a wake the
  // peer sent meanwhile is owed a look at the socket), so that the peer makes no system call
  // while it watches. The engine disarms the reactor itself before it spins for news, and arms
  // it after.
  void TakeBack();
  // The watcher leaves: arms the ring when the engine armed the reactor meanwhile
  // (BeforeWatch); true when bytes wait in it then.
  bool Restore();
  // SpinForNews leaves with news (or not): Restore, and a look at the socket
  // without news; true for news.
  bool GiveBack(bool news);
  // Wakes the peer's reactor when its end is armed (after a publish).
  void WakePeer();
  // True once the lane cannot go on: shut down, the peer gone, or a fault.
  bool Ended() const { return ended_.load(std::memory_order_acquire); }
  // Looks at the socket: ends the lane when the peer has gone, or wrote anything but wake bytes
  // on it; drain: takes the wakes (at most kMostWakeBytes), only for a thread that looks at the
  // ring after, since the reactor will not see them any more.
  // True when there were bytes.
  bool CheckSocket(bool drain = false);
  // From ShmHangups: the socket had news. Wakes every waiter when the lane has ended; true to
  // be told again.
  bool Hangup();
  void Fault(const std::string& problem);
  // Wakes every waiter of this end: the reader, a writer waiting for room, a parked watcher.
  void WakeAll();
  static Clock::time_point Deadline(int timeoutMs);

  const std::unique_ptr<ShmRegion> region_;
  ShmRing in_;
  ShmRing out_;
  const int socket_;
  const int sliceMs_;
  std::atomic<std::uint64_t> frames_{0};  // see TookFrame; pays for the spins
  SpinBudget readSpin_;   // the reader role's
  SpinBudget watchSpin_;  // SpinForNews'
  SpinBudget parkWait_;   // ParkForNews', in place of a spin
  SpinBudget writeSpin_;  // the writer's, for room
  SpinCutBack cutBack_;
  std::atomic<bool> ended_{false};
  // The arming (BeforeWatch, TakeBack, GiveBack), one at a time; never taken by a read. Taken
  // twice per request a serving turn spins for (SpinForNews): a LeanMutex.
  LeanMutex armLock_;
  bool armedOwn_ = false;   // this end set the ring's armed word and has not taken it back
  bool lookOwed_ = false;   // a wake byte may wait on the socket
  unsigned int watching_ = 0;  // threads that watch the ring (TakeBack)
  bool armWanted_ = false;  // Restore arms (BeforeWatch came while the ring was watched)
  mutable std::mutex problemLock_;
  std::string problem_;
  std::uint64_t watch_ = 0;  // last: the watch may call Hangup as soon as it is there
};

}  // namespace zam::proglibs::ipc2

#endif  // IPC2_SRC_SHMLANE_H
