#ifndef IPC2_SRC_CALLENGINE_H
#define IPC2_SRC_CALLENGINE_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "CallTap.h"
#include "EngineClock.h"
#include "Frame.h"
#include "FrameChannel.h"
#include "HeapEbb.h"
#include "LeanMutex.h"
#include "PendingCalls.h"
#include "Reactor.h"
#include "ServingPool.h"
#include "ServingThreads.h"

namespace zam::proglibs::ipc2 {

class CallReceiver;
class TransportSettings;

// CallEngine: the calls over one FrameChannel (a lane of a connection), the same on both ends
// and over every transport: the reader role, the routing of what is read, call chains, the
// quotas on the peer and the shutdown. Its parts, under its one lock: the calls of this end that
// wait, with their ids (PendingCalls), and the peer's requests queued to be served
// (ServingThreads). The channel moves frames; the receiver (the connection's object tables)
// serves requests.
//
// Threads: the engine has none of its own. The process's reactor watches the channel's
// descriptor (WatchDescriptor; over shared memory the channel asks its peer for a wake on it:
// BeforeWatch), armed whenever the engine wants watching and the role is free; its news, a
// frame's due (a reactor timer) and the requests queued are turns of the process's serving pool
// (ServingPool; this engine is a member with serveThreads seats). A turn serves one request, or
// takes the role, reads what has arrived and serves the first request; a turn that has just
// served spins on the channel for the next one (SpinForNews), or, when the spin's budget
// refuses it, may sleep on a shared-memory lane a little (ParkForNews, a park the pool ends as
// soon as others want the thread), before it gives the lane back to the reactor. A channel
// without a descriptor cannot be served: Start closes the engine with a report.
// A lane that carries only this end's calls (idleWatch false: a client's calling lane) is not
// watched while nothing else can come: its peer sends requests there only within those calls,
// and the callers read them. It is watched once something arrives that no caller waits for, a
// call gives up, or a frame is left half read.
//
// Reading: one thread reads at a time, the holder of the reader role. A caller takes the role
// when it is free and reads until its own reply comes (no thread hand-off on the common path),
// handing frames for others on the way and the role, when it is done, to another caller that
// waits; a turn takes it when the channel has news and the role is free.
//
// Serving: a request that names a call chain (a call of this end that the peer serves while it
// sends) goes to the thread that waits for that call, which serves it and waits on; so nested
// callbacks stay on one thread per process. Other requests queue for the pool's turns, one turn
// asked per request queued, but for those that a turn's read brings beside the request it
// serves: that turn serves them after its own while no member waits for a thread, and they get
// turns of their own once one does, or once a turn of the lane has run a tick (Lasting), so that
// a serve that waits for another request of its lane still has it served. The reply leaves on
// the serving thread, or with the batch of the thread that is sending (FrameWriter).
//
// Locks: lock_ guards the shared state, its parts' too, never held across a read, a write, a
// serve or a report; taken a few times per call and per request, it is a LeanMutex. A waiting
// caller sleeps on a lock of its own, so that whoever wakes it does not make it queue for lock_:
// a caller woken with its reply returns without it.
//
// Closing: at the peer's end of stream, a protocol fault or a quota passed (reported), a failed
// write, Close or End: waiting calls return an empty reply, later calls fail at once, the channel
// is shut down and the receiver told (EngineClosed) once. Requests the peer sent before it left
// (its end of stream, a failed write, End) are still served first, by the pool's turns, and the
// receiver is told once the last of them is answered, so that the releases a peer sends as it
// exits are served before its objects go with the connection; after a fault or Close queued
// requests are dropped and the receiver is told at once. Requests of a call chain queued then
// are dropped in any case: their caller has returned.
//
// Lifetime: owned by its connection end, and by the pool while a turn of it waits or runs; owns
// its channel. The reactor's callbacks hold it weakly. It refers to a client end's receiver
// weakly (the users own it) and holds a server end's until it closes.
class CallEngine : public std::enable_shared_from_this<CallEngine>, private ServingPool::Member {
 public:
  struct Options {
    unsigned int frameLimit = 0;
    int callTimeoutMs = 0;  // 0: none
    unsigned int serveThreads = 1;
    unsigned int poolThreads = 0;  // the process's pool's bound, at its first use (ServingPool)
    // Quotas on what the peer can make this end hold: bytes of its requests waiting to be
    // served, its requests read and not yet answered; 0: none.
    std::size_t queueLimit = 0;
    unsigned int requestLimit = 0;
    // For the report of a frame that could not be sent in time: which bound it passed.
    int frameTimeoutMs = 0;
    int stallMs = 0;
    bool idleWatch = true;
    std::string peer;  // who is at the other end, for reports
    // A server end's: sees each call that passes, both ways (see CallTap); empty for none.
    std::shared_ptr<CallTap> tap;
    // The time of the calls' timeouts and of the engine's timers, the channel's too (a test's
    // clock that it moves by hand: EngineClock); empty: the steady clock.
    std::shared_ptr<EngineClock> clock;

    static Options Of(const TransportSettings& settings, std::string peer);
  };
  using Clock = std::chrono::steady_clock;

  CallEngine(std::unique_ptr<FrameChannel> channel, Options options);
  ~CallEngine();
  CallEngine(const CallEngine&) = delete;
  CallEngine& operator=(const CallEngine&) = delete;

  // From the greeting, as the lane joins its connection: the seats in the serving pool that
  // the connection's lanes share.
  void ShareSeats(std::shared_ptr<ServingPool::Seats> seats);
  // Before Start, or from the greeting: whom requests go to; keepAlive for a server end.
  void Attach(std::weak_ptr<CallReceiver> receiver, std::shared_ptr<CallReceiver> keepAlive);
  // Starts serving. greeting, when given, runs first in a turn of its own, holding the reader
  // role; false from it closes the engine. Its turn then serves what came behind the hellos and
  // spins for more, as after news. False when the channel cannot be watched or no
  // thread could be started (the engine is then closed, with a report) or the engine is closed
  // or started already.
  bool Start(std::function<bool()> greeting);

  // Sends a request; waits for its reply when waitForReply (else returns empty). Empty when the
  // connection is lost or the call times out; throws RemoteError when the peer answered with a
  // failure, std::length_error for a request beyond the frame limit. timeoutMs, when not 0,
  // bounds this call's wait as well as the call timeout does.
  std::shared_ptr<ByteStream> Call(std::shared_ptr<ByteStream> request, bool waitForReply, int timeoutMs = 0);
  // Sends a request whose answer nobody waits for (the peer still answers it, and the answer is
  // dropped), never blocking the calling thread: what the channel does not take at once is sent
  // by a turn of the pool. Nothing happens when closed or for a request beyond the frame limit.
  void Post(std::shared_ptr<ByteStream> request);
  unsigned int FrameLimit() const { return options_.frameLimit; }
  void Close();
  // The connection has ended on another lane, or a write found the peer gone: takes what the
  // peer sent here before (what has arrived, never waiting, at most kMostDrained frames), serves
  // its requests, then closes as at the peer's end of stream. A reader that holds the role now
  // takes it and ends as it lets go.
  void End();
  // Closed, and every request taken to be served before then answered: the receiver is told.
  bool Finished() const { return finished_.load(); }
  // Closes and reports problem.
  void Fail(const std::string& problem);
  // Reports problem as Fail does, and leaves the engine open (to send a last frame).
  void Report(const std::string& problem) const;
  bool IsOpen() const { return open_.load(); }
  // For the tap: the number of this lane's connection and its place among the lanes. Lane 0 of
  // a numbered connection tells the tap when it ends.
  void TapAs(std::uint32_t connection, std::uint32_t lane);
  // Calls of this end that wait for their reply now.
  unsigned int Calling() const { return calling_.load(std::memory_order_relaxed); }

  // For the greeting (hellos, joins), before Start or from the greeting itself.
  FrameChannel& Channel() { return *channel_; }
  // mayDefer: see FrameWriter; for frames whose loss is the connection's loss anyway.
  bool Write(const FrameHeader& header, const unsigned char* payload, std::size_t size, bool mayDefer = false);

 private:
  // Once per connection end, after a spin, when its channel first kept a turn from spinning for
  // the peer (FrameChannel::TakeSpinCutBack); a warning, as the end goes on, its waits asleep.
  void ReportSpinCutBack() const;
  using Waiter = PendingCalls::Waiter;
  enum class Step { Routed, Again, TimedOut, Ended };
  // What becomes of the requests read and not served yet when the engine closes.
  enum class Queued { Drop, Serve };
  static constexpr unsigned int kMostDrained = 256;

  void Wait(Waiter& waiter, int timeoutMs);
  void ReadAsWaiter(Waiter& waiter, std::unique_lock<LeanMutex>& lock, const Clock::time_point* deadline);
  // Under lock_, the role free and the deadline (when there is one) not passed, as the call's
  // wait begins: the caller takes the role and reads, and its reply, the usual next frame, goes
  // straight to it, past the routing's search and the general wait; true then. Any other frame
  // (a callback of its chain, an answer to another call), the deadline or the end is routed as
  // ReadOne routes it, the role read on or given up as ReadAsWaiter does, and the general wait
  // goes on from there: false.
  bool ReadOwnReply(Waiter& waiter, std::unique_lock<LeanMutex>& lock, const Clock::time_point* deadline);
  // Under lock_, after a waiter's read: it reads on (no reply, no request of its chain, open).
  bool ReadsOn(const Waiter& waiter, Step step) const;
  // Runs the greeting, which holds the reader role, and gives the role up after it, the first
  // request read then kept as ReleaseRole keeps it; false when the engine ended.
  bool Greet(std::unique_lock<LeanMutex>& lock, const std::function<bool()>& greeting, Frame* keep, bool* kept);
  // A turn, on a thread of the process's pool: a flush, a request, or the news.
  void Turn() override;
  // The pool: a turn of this engine has run a while: the requests held back get turns of their
  // own, and the watch is armed while a serve lasts, unless a turn spins.
  void Lasting() override;
  // The pool: the turn parked on the channel is wanted elsewhere (parkCut_, the channel's Wake).
  void Interrupt() override;
  // From the reactor (its thread, no lock of this engine): the channel had news or a frame is due.
  void OnNews();
  ServingPool& Pool() const;
  std::shared_ptr<ServingPool::Member> Self() {
    std::shared_ptr<CallEngine> self = shared_from_this();
    return std::shared_ptr<ServingPool::Member>(self, static_cast<ServingPool::Member*>(this));
  }
  // Under lock_: asks the pool for a turn per request queued (and the flush owed). Inline: mostly
  // nothing waits (each request served as it is read), and the look is a few loads.
  void WantTurns() {
    if (started_ && (pool_.HasWork() || pool_.FlushOwed())) AskTurns();
  }
  void AskTurns();
  // Under lock_, with the role free: the reactor's timer on the frame in progress, and
  // the watch armed when watching is wanted.
  void KeepWatch();
  // Under lock_, as the watch is to be armed: the frame in progress comes in small pieces, on end.
  bool Trickles();
  // From the trickle timer: a turn reads what came meanwhile.
  void TrickleDue();
  // Under lock_, with the role free: the channel is given its rest (FrameChannel::Rest)
  // once it has read nothing for kRestAfter.
  void KeepRest();
  // From the rest timer: rests when nothing was read since framesRead_ was seen.
  void RestIfIdle(std::uint64_t seen);
  // Without lock_: the reactor forgets this engine (Shutdown, the destructor).
  void Unwatch();
  // A timer of the process's reactor, on the engine's clock; Cancel takes it back.
  Reactor::TimerId At(Clock::time_point due, std::function<void()> onDue) const;
  void Cancel(Reactor::TimerId timer) const;
  // After the channel had news: reads it when the role is free, and serves the first request.
  // hold, when given: the turn may hold back the other requests its read brings (holder_),
  // and is given the hold's number then.
  void ReadInTurn(std::unique_lock<LeanMutex>& lock, const std::shared_ptr<CallReceiver>& held,
                  std::uint64_t* hold = nullptr);
  // Under lock_: the requests that hold (a number from ReadInTurn, or 0) held back, if it still
  // holds them, get turns of their own; hold becomes 0.
  void LetGo(std::uint64_t& hold);
  // With the reader role and lock_ held: reads one frame (without lock_) and routes it. Ended:
  // the engine was shut down and the role is given up. self: the reading caller's own waiter,
  // which needs no wake when its reply comes. Inline, as are Took, Route and ServeTaken: defined
  // in CallEngine.cpp, the only unit that calls them, and inlined into their few callers there.
  inline Step ReadOne(std::unique_lock<LeanMutex>& lock, FrameChannel::ReadMode mode,
                      const Clock::time_point* deadline, Frame* keep, bool* kept, const Waiter* self = nullptr);
  // ReadOne's routing of what its read (without lock_, which it takes) brought.
  inline Step Took(std::unique_lock<LeanMutex>& lock, FrameChannel::ReadStatus status, Frame& frame, Frame* keep,
                   bool* kept, const Waiter* self);
  // Took's end of the stream (the peer gone, a fault): the role given up, the engine shut down
  // with problem, what was kept requeued; Step::Ended.
  Step StreamOver(std::unique_lock<LeanMutex>& lock, FrameChannel::ReadStatus status, const std::string& problem,
                  Frame* keep, bool* kept);
  // Under lock_, with the role: the channel's FrameDue after a read.
  void NoteFrameDue(Clock::time_point due);
  // Routes what was read and what arrived unseen meanwhile, then gives the role up; false when
  // the engine ended.
  bool ReleaseRole(std::unique_lock<LeanMutex>& lock, Frame* keep, bool* kept);
  // held: a server end's receiver, kept by the turn (keepAlive_); empty: the receiver is
  // looked up for this request. Without lock_; the caller takes it next and gives the request's
  // place in inFlight_ back.
  void Serve(Frame& frame, const std::shared_ptr<CallReceiver>& held = nullptr);
  void Shutdown(const std::string& problem, Queued queued = Queued::Drop);
  // Under lock_, with the role: reads what has arrived, never waiting, and routes it (End).
  void Drain(std::unique_lock<LeanMutex>& lock);
  // Under lock_: a frame the reader kept for itself (counted as serving since) goes back to the
  // head of the queue, so that a turn serves it (the role ended before its reader
  // could), or goes when the engine closed by a fault or by this end.
  void Requeue(Frame* keep, bool* kept);
  // Under lock_: serves frame, taken from the queue (counted as serving), without lock_.
  inline void ServeTaken(std::unique_lock<LeanMutex>& lock, Frame& frame, const std::shared_ptr<CallReceiver>& held);
  // Tells the receiver and the tap that the engine has ended, once.
  void TellEnded();
  // Under lock_: tells, once the engine has closed with requests to serve (endOwed_), when the
  // last of them is answered and no reader holds frames it may still route. Inline: it is looked
  // at as every request is read and served, and is mostly owed nothing.
  void TellIfEnded(std::unique_lock<LeanMutex>& lock) {
    if (endOwed_ && !reading_ && pool_.Serving() == 0) TellEnd(lock);
  }
  void TellEnd(std::unique_lock<LeanMutex>& lock);
  // What a write came to; false when it broke the engine, which it then closes.
  bool Wrote(FrameChannel::WriteResult result) {
    return result == FrameChannel::WriteResult::Written || NotWritten(result);
  }
  // Wrote, for any result but Written.
  bool NotWritten(FrameChannel::WriteResult result);
  // Under lock_: the channel is watched (always, or since something needed it).
  bool Watching() const { return options_.idleWatch || watchNeeded_; }

  // Under lock_:
  // woken: a waiter to notify once lock_ is let go; self: see ReadOne. False when the frame
  // breaks the protocol or a quota, problem then saying how.
  inline bool Route(Frame&& frame, Frame* keep, bool* kept, std::shared_ptr<Waiter>* woken, std::string& problem,
                    const Waiter* self = nullptr);
  // A request of the peer would pass the byte quota: says so in problem (and tells the tap); false.
  bool RefuseQueued(std::string& problem) const;
  // The waiter to notify, once lock_ is let go, that the role is free.
  std::shared_ptr<Waiter> PromoteSleeper();
  // Turns for the queued requests (and the flush owed), and the watch armed when wanted.
  void EnsureTurns();
  CallTap::Place TapPlace() const;
  // Tells the tap once that a numbered connection's lane 0 has ended.
  void TellTapEnded();

  const HeapEbb::Held held_{HeapEbb::Engines()};
  const std::unique_ptr<FrameChannel> channel_;
  const Options options_;
  std::atomic<bool> open_{true};
  std::atomic<unsigned int> calling_{0};
  std::weak_ptr<CallReceiver> receiver_;  // set before Start, then only read

  LeanMutex lock_;
  bool closed_ = false;
  bool started_ = false;
  bool reading_ = false;  // the reader role is held
  bool missed_ = false;   // the channel had news while the role was held
  bool readBlocks_ = false;  // the role's holder reads waiting for news (a caller)
  bool endAfterRole_ = false;  // End came while the role was held: its holder ends as it lets go
  bool serveQueued_ = false;  // closed with what the peer sent before to serve (else it goes)
  bool endOwed_ = false;  // closed with requests left to serve: TellIfEnded tells
  bool watchNeeded_ = false;
  PendingCalls pending_;
  ServingThreads pool_;
  // Requests read and not yet answered: counted by Route, and given back under lock_ as each
  // serve returns (ServeTaken, a chain's serve in Wait), so that a request costs no atomic change.
  unsigned int inFlight_ = 0;
  Clock::time_point frameDue_ = Clock::time_point::max();  // the reader's FrameDue, for the timer
  std::shared_ptr<CallReceiver> keepAlive_;
  // The watch and the turns (see the opening); under lock_ unless atomic.
  const int watchFd_;  // -1: none, and Start fails
  std::shared_ptr<Reactor::Watch> watch_;
  bool unwatched_ = false;
  std::atomic<bool> armed_{false};
  std::atomic<bool> news_{false};  // a turn is to read the channel
  Reactor::TimerId dueTimer_ = 0;
  Reactor::TimerId restTimer_ = 0;  // see KeepRest
  Reactor::TimerId trickleTimer_ = 0;  // see Trickles
  std::size_t progressAtArm_ = 0;      // the frame in progress's bytes at the last arming
  unsigned int trickled_ = 0;          // armings on end after a small piece of one frame
  std::uint64_t framesRead_ = 0;
  std::uint64_t restedAt_ = ~std::uint64_t{0};  // framesRead_ when the channel last rested
  Clock::time_point timerDue_ = Clock::time_point::max();
  bool spinning_ = false;  // a turn spins or parks on the channel (SpinForNews, ParkForNews), one at a time
  std::atomic<bool> parkCut_{false};  // the pool ends the park under way (Interrupt)
  // Requests held back (ReadInTurn): queued with no turn asked, for the turn that read them.
  bool holding_ = false;     // the reading turn holds back what its read queues (Route)
  std::size_t heldBack_ = 0;  // queued requests WantTurns asks no turn for
  std::uint64_t holder_ = 0;  // the number of the hold, 0 for none
  std::uint64_t holds_ = 0;   // holds numbered so far
  std::uint64_t servesBegun_ = 0;   // requests this engine's turns began to serve
  std::uint64_t servesAtTick_ = 0;  // servesBegun_ at the pool's last tick of a turn (Lasting)
  unsigned int turnsOwed_ = 0;  // turns asked for by WantTurns (or the greeting's) not started yet
  std::function<bool()> greeting_;
  std::atomic<std::uint32_t> tapConnection_{0};
  std::atomic<std::uint32_t> tapLane_{0};
  std::atomic<bool> tapEnded_{false};
  std::atomic<bool> finished_{false};
};

}  // namespace zam::proglibs::ipc2

#endif  // IPC2_SRC_CALLENGINE_H
