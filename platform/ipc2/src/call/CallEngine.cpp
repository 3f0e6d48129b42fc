#include "CallEngine.h"

#include <sys/epoll.h>

#include <deque>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#include "CallChain.h"
#include "CallReceiver.h"
#include "PendingCalls.h"
#include "RefusedRequest.h"
#include "Report.h"
#include "ServingThreads.h"
#include "TransportSettings.h"
#include "ipc2/RemoteError.h"

namespace zam::proglibs::ipc2 {

namespace {

// The process's pool once made: every turn asks for it, and the settings count at the first call
// only, so that from then on a load finds it.
std::atomic<ServingPool*> processPool{nullptr};

// A peer that sends a frame in pieces of fewer than kTricklePiece bytes, kTricklePieces times
// on end, has its lane looked at once every kTrickleDelay until the frame is whole (or its
// frame timeout passes), rather than woken for each piece: a peer that sends a byte at a time
// costs the server a turn a millisecond, not one a byte.
constexpr std::size_t kTricklePiece = 1024;
constexpr unsigned int kTricklePieces = 4;
constexpr auto kTrickleDelay = std::chrono::milliseconds(1);

}  // namespace

CallEngine::Options CallEngine::Options::Of(const TransportSettings& settings, std::string peer) {
  Options options;
  options.frameLimit = settings.frameLimit;
  options.callTimeoutMs = settings.callTimeoutMs;
  options.serveThreads = settings.serveThreads;
  options.poolThreads = settings.poolThreads;
  options.queueLimit = settings.queueLimit;
  options.requestLimit = settings.requestsInFlight;
  options.frameTimeoutMs = settings.frameTimeoutMs;
  options.stallMs = settings.SendStallMs();
  options.peer = std::move(peer);
  return options;
}

CallEngine::CallEngine(std::unique_ptr<FrameChannel> channel, Options options)
    : ServingPool::Member(options.serveThreads),
      channel_(std::move(channel)),
      options_(std::move(options)),
      pool_(options_.queueLimit),
      watchFd_(channel_->WatchDescriptor()) {}

CallEngine::~CallEngine() { Unwatch(); }

void CallEngine::Attach(std::weak_ptr<CallReceiver> receiver, std::shared_ptr<CallReceiver> keepAlive) {
  std::lock_guard<LeanMutex> guard(lock_);
  receiver_ = std::move(receiver);
  keepAlive_ = std::move(keepAlive);
}

bool CallEngine::Start(std::function<bool()> greeting) {
  // The reactor's callback must not keep the engine: its last owner would end it on the
  // reactor's thread. It takes no lock of the engine, so that it may run before Add returns.
  std::weak_ptr<CallEngine> weak = shared_from_this();
  std::string problem = "its channel has no descriptor the reactor could watch";
  // The pool's threads poll the reactor: it is there before the first news can come. The
  // process's first engine makes both, and the system may give no descriptor or thread for them.
  ServingPool* made = nullptr;
  try {
    made = &Pool();
  } catch (const std::system_error& failure) {
    Fail(std::string("the process's reactor and serving threads cannot be started: ") + failure.what());
    return false;
  }
  ServingPool& pool = *made;
  {
    std::lock_guard<LeanMutex> guard(lock_);
    if (started_ || closed_) return false;
    // Only the pool's turns read and serve: without a watch nothing would ever read this lane.
    if (watchFd_ >= 0) {
      // Before the first news can be read: the greeting holds the role from here on.
      started_ = true;
      if (greeting) {
        reading_ = true;
        greeting_ = std::move(greeting);
      }
      // Armed by Add, whose event may come before it returns; a lane that needs no watch yet
      // (its peer sends only within this end's calls) is armed once it does.
      bool armed = Watching() || greeting_;
      armed_.store(armed);
      watch_ = Reactor::Process().Add(
          watchFd_, EPOLLIN,
          [weak](std::uint32_t) {
            if (std::shared_ptr<CallEngine> engine = weak.lock()) engine->OnNews();
          },
          &problem, armed);
      if (watch_) {
        if (!greeting_) return true;
        ++turnsOwed_;
        if (pool.Want(Self())) return true;
        problem = "no thread could be started to serve it";
      }
      reading_ = false;
      greeting_ = nullptr;
    }
  }
  Fail(problem);
  return false;
}

void CallEngine::ShareSeats(std::shared_ptr<ServingPool::Seats> seats) { Pool().Share(Self(), std::move(seats)); }

ServingPool& CallEngine::Pool() const {
  if (ServingPool* pool = processPool.load(std::memory_order_acquire)) return *pool;
  ServingPool::Settings settings;
  settings.threads = options_.poolThreads;
  ServingPool& pool = ServingPool::Process(settings);
  processPool.store(&pool, std::memory_order_release);
  return pool;
}

void CallEngine::Interrupt() {
  parkCut_.store(true);
  channel_->Wake();
}

void CallEngine::OnNews() {
  // The watch fired (it is quiet until armed again) or the due timer ran.
  armed_.store(false);
  news_.store(true);
  Pool().Want(Self());
}

void CallEngine::Lasting() {
  std::lock_guard<LeanMutex> guard(lock_);
  // The requests a reading turn held back get turns of their own: its serve may wait for one
  // of them (requests that meet in the server).
  if (holder_ != 0) {
    holder_ = 0;
    heldBack_ = 0;
    WantTurns();
  }
  // A request has been served since the last tick, or none is now: no serve lasts. A turn that
  // goes on from request to request is not a serve that lasts.
  const bool lasts = servesBegun_ == servesAtTick_ && pool_.Serving() > 0;
  servesAtTick_ = servesBegun_;
  // A serve lasts: the lane's other requests get turns of their own meanwhile. A spinning turn
  // watches the lane itself.
  if (lasts && !spinning_) KeepWatch();
}

void CallEngine::AskTurns() {
  // A flush is owed only while open: Shutdown fails it itself.
  std::size_t queued = pool_.Queued();
  queued -= std::min(queued, heldBack_);
  std::size_t wanted = queued + (pool_.FlushOwed() && !closed_ ? 1 : 0);
  while (turnsOwed_ < wanted) {
    ++turnsOwed_;
    Pool().Want(Self());
  }
}

void CallEngine::KeepWatch() {
  if (!started_ || closed_ || reading_ || unwatched_ || greeting_) return;
  if (frameDue_ != timerDue_) {
    // The callback takes no lock of the engine: it may be waited for under lock_.
    if (dueTimer_ != 0) Cancel(dueTimer_);
    dueTimer_ = 0;
    timerDue_ = frameDue_;
    if (frameDue_ != Clock::time_point::max()) {
      std::weak_ptr<CallEngine> weak = shared_from_this();
      dueTimer_ = At(frameDue_, [weak] {
        if (std::shared_ptr<CallEngine> engine = weak.lock()) {
          engine->news_.store(true);
          engine->Pool().Want(engine->Self());
        }
      });
    }
  }
  KeepRest();
  // A turn that spins (or sleeps) on the channel watches it meanwhile, and arms as it ends: an
  // arming now could be taken back under the reactor by that turn's channel (shared memory).
  if (!Watching() || !watch_ || armed_.load() || spinning_ || trickleTimer_ != 0) return;
  if (Trickles()) {
    // Looked at again a little later, for all that came meanwhile, not woken for each piece.
    std::weak_ptr<CallEngine> weak = shared_from_this();
    trickleTimer_ = At(NowOn(options_.clock.get()) + kTrickleDelay, [weak] {
      if (std::shared_ptr<CallEngine> engine = weak.lock()) engine->TrickleDue();
    });
    return;
  }
  if (channel_->BeforeWatch()) {
    // The news came before the arming: it is a turn's, as if the reactor had seen it.
    if (!news_.exchange(true)) Pool().Want(Self());
  } else if (!armed_.exchange(true)) {
    Reactor::Process().Arm(*watch_);
  }
}

bool CallEngine::Trickles() {
  const std::size_t progress = channel_->FrameProgress();
  // Pieces of one frame, each much smaller than what a sender that writes whole frames brings;
  // a frame that waits for its next bytes is watched as any lane is.
  const bool piece = progress > progressAtArm_ && progress - progressAtArm_ < kTricklePiece;
  trickled_ = progress == 0 ? 0 : piece ? trickled_ + 1 : 0;
  progressAtArm_ = progress;
  return trickled_ >= kTricklePieces;
}

void CallEngine::TrickleDue() {
  std::lock_guard<LeanMutex> guard(lock_);
  trickleTimer_ = 0;
  if (closed_ || unwatched_) return;
  if (!news_.exchange(true)) Pool().Want(Self());
}

void CallEngine::KeepRest() {
  // One timer at a time; as it runs it looks whether frames came since it was set. A channel
  // that has rested waits for its next frame.
  if (restTimer_ != 0 || framesRead_ == restedAt_) return;
  std::weak_ptr<CallEngine> weak = shared_from_this();
  const std::uint64_t seen = framesRead_;
  restTimer_ = At(NowOn(options_.clock.get()) + FrameChannel::kRestAfter, [weak, seen] {
    if (std::shared_ptr<CallEngine> engine = weak.lock()) engine->RestIfIdle(seen);
  });
}

void CallEngine::RestIfIdle(std::uint64_t seen) {
  std::unique_lock<LeanMutex> lock(lock_);
  restTimer_ = 0;
  if (closed_ || unwatched_) return;
  if (framesRead_ != seen || reading_) {
    // In use since: it rests once it has been idle that long.
    KeepRest();
    return;
  }
  // The reader role, so that no read runs as the reader's buffer goes; writers go on.
  restedAt_ = framesRead_;
  reading_ = true;
  readBlocks_ = false;
  lock.unlock();
  channel_->Rest();
  lock.lock();
  // What came meanwhile is read as the role goes (ReleaseRole); the next timer waits for news.
  ReleaseRole(lock, nullptr, nullptr);
}

void CallEngine::Unwatch() {
  std::shared_ptr<Reactor::Watch> watch;
  Reactor::TimerId timers[3] = {0, 0, 0};
  {
    std::lock_guard<LeanMutex> guard(lock_);
    if (unwatched_) return;
    unwatched_ = true;
    watch = std::move(watch_);
    timers[0] = dueTimer_;
    timers[1] = restTimer_;
    timers[2] = trickleTimer_;
    dueTimer_ = 0;
    restTimer_ = 0;
    trickleTimer_ = 0;
  }
  if (watch) Reactor::Process().Remove(*watch);
  // Their callbacks may take lock_: cancelled without it.
  for (Reactor::TimerId timer : timers) {
    if (timer != 0) Cancel(timer);
  }
}

Reactor::TimerId CallEngine::At(Clock::time_point due, std::function<void()> onDue) const {
  EngineClock* clock = options_.clock.get();
  return clock == nullptr ? Reactor::Process().At(due, std::move(onDue)) : clock->At(due, std::move(onDue));
}

void CallEngine::Cancel(Reactor::TimerId timer) const {
  if (EngineClock* clock = options_.clock.get()) {
    clock->Cancel(timer);
  } else {
    Reactor::Process().Cancel(timer);
  }
}

void CallEngine::Turn() {
  std::unique_lock<LeanMutex> lock(lock_);
  if (turnsOwed_ > 0) --turnsOwed_;
  // Taken per turn: the engine has no thread to keep it between them.
  std::shared_ptr<CallReceiver> held = keepAlive_;
  // The turn looks at the lane again a while after what it did (below).
  bool spin = false;
  std::uint64_t hold = 0;  // this turn holds back the requests its read brought (holder_)
  if (greeting_) {
    std::function<bool()> greeting = std::move(greeting_);
    greeting_ = nullptr;
    Frame first;
    bool haveFirst = false;
    bool greeted = false;
    {
      // The greeting waits for the peer's hello: it leaves the pool's bound meanwhile.
      ServingPool::Blocking blocking;
      greeted = Greet(lock, greeting, &first, &haveFirst);
    }
    // A peer's first request comes right behind the hellos: this thread serves it, and looks
    // for the next as after news, rather than hand the lane to the reactor in between. A peer
    // that sent nothing yet is the reactor's to watch at once.
    if (greeted && haveFirst) {
      WantTurns();
      ServeTaken(lock, first, held);
      spin = true;
    }
  } else if (!closed_ && pool_.TakeFlush()) {
    lock.unlock();
    {
      // Waits for the peer to take what is queued, within the frame timeout.
      ServingPool::Blocking blocking;
      Wrote(channel_->Flush());
    }
    lock.lock();
  } else if (pool_.Queued() > heldBack_) {
    // Only what has a turn of its own: the requests held back are their reading turn's, and a
    // turn asked for news that served one instead would leave the news unread while it serves.
    Frame frame = pool_.Take();
    WantTurns();
    ServeTaken(lock, frame, held);
  } else if (!closed_ && news_.exchange(false)) {
    ReadInTurn(lock, held, &hold);
    spin = true;
  }
  // The thread that has just served the lane looks for the next request a while (the
  // channel's spin, SpinForNews), the watch disarmed meanwhile, so that the reactor
  // does not wake another thread for it; then the lane goes back to the reactor.
  // On as long as the requests come within the spin (or the park) and no other member waits
  // for a thread: a turn that ended every so many requests would give the next one the
  // reactor's way.
  ServingPool& pool = Pool();
  while (spin && !closed_ && !reading_ && !news_.load()) {
    // The requests its reads brought beside the one each served (held back, see ReadInTurn):
    // this turn serves them one after the other while no member waits for a thread, and
    // hands the rest to turns of their own once one does, or once the tick has let them go.
    if (hold != 0) {
      if (holder_ == hold && heldBack_ > 0 && pool_.HasWork() && !Pool().Waiting()) {
        --heldBack_;
        Frame frame = pool_.Take();
        ServeTaken(lock, frame, held);
        continue;
      }
      LetGo(hold);
    }
    // One turn spins at a time: the channel's first place is one thread's.
    if (spinning_ || pool.Waiting()) break;  // others want the thread
    // A spin refused (SpinBudget) may leave a park, on a channel whose news wake a sleeper:
    // the next request then costs one wake of this thread, not the reactor's and a hand-off.
    // With neither, the lane goes back as it is, its watch not disarmed and armed for nothing.
    const bool spins = channel_->WillSpin();
    // Ordered before the pool's interrupt by the park itself (Park changes the member's state,
    // or takes the pool's lock): a plain store.
    parkCut_.store(false, std::memory_order_relaxed);
    if (!spins && !(channel_->WillPark() && pool.Park(*this))) break;
    // Mostly disarmed already, from the request before: looked at before it is changed.
    if (watch_ && armed_.load(std::memory_order_relaxed) && armed_.exchange(false)) Reactor::Process().Disarm(*watch_);
    spinning_ = true;
    lock.unlock();
    bool news = false;
    if (spins) {
      news = channel_->SpinForNews();
    } else {
      news = channel_->ParkForNews(parkCut_);
      pool.Unpark(*this);
    }
    ReportSpinCutBack();
    lock.lock();
    spinning_ = false;
    if (!news || closed_) break;
    // With the role held, the news is the holder's to read before it lets go (missed_): a
    // shared-memory lane's news may leave nothing on the watched descriptor.
    ReadInTurn(lock, held, &hold);
  }
  LetGo(hold);
  WantTurns();
  // News that came while this turn did something else.
  if (!closed_ && news_.load()) Pool().Want(Self());
  KeepWatch();
  TellIfEnded(lock);
  lock.unlock();
  held.reset();
}

bool CallEngine::Write(const FrameHeader& header, const unsigned char* payload, std::size_t size, bool mayDefer) {
  FrameChannel::WriteMode mode = mayDefer ? FrameChannel::WriteMode::MayDefer : FrameChannel::WriteMode::Wait;
  return Wrote(channel_->Write(header, payload, size, mode));
}

bool CallEngine::NotWritten(FrameChannel::WriteResult result) {
  switch (result) {
    case FrameChannel::WriteResult::Written:
      return true;
    case FrameChannel::WriteResult::Handed: {
      // The rest waits for a turn of this engine (Turn), which may wait for the peer.
      std::lock_guard<LeanMutex> guard(lock_);
      pool_.OweFlush();
      WantTurns();
      return true;
    }
    case FrameChannel::WriteResult::TimedOut:
      if (options_.stallMs == options_.callTimeoutMs) {
        Shutdown("a frame could not be sent within the call timeout");
      } else {
        Shutdown("the peer has taken nothing of what waits for it for " + std::to_string(options_.frameTimeoutMs) +
                 " ms (IPC2_FRAME_TIMEOUT_MS)");
      }
      break;
    case FrameChannel::WriteResult::Lost:
      // The peer has gone: what it sent before is served, as at its end of stream.
      End();
      break;
  }
  return false;
}

std::shared_ptr<ByteStream> CallEngine::Call(std::shared_ptr<ByteStream> request, bool waitForReply,
                                             int timeoutMs) {
  if (request->Size() > options_.frameLimit) {
    throw std::length_error("a request of " + std::to_string(request->Size()) + " bytes exceeds the frame limit of " +
                            std::to_string(options_.frameLimit) + " bytes");
  }
  // No count of this engine is taken: its connection end owns it for the end's whole life, and
  // the caller holds the end for the call. A count here would be a write, per call, to a line
  // that every thread calling on this lane and every turn of it writes too.
  // A server's call to its client, seen by the tap as a call the other way.
  std::optional<CallTap::Call> tapped;
  auto placeOf = [this] { return TapPlace(); };
  if (options_.tap) tapped.emplace(*options_.tap, CallTap::Direction::ToPeer, placeOf, *request, !waitForReply);
  FrameHeader header;
  header.kind = FrameKind::Request;
  header.length = request->Size();
  header.chainId = CallChain::Current(this);
  if (!waitForReply) {
    // Nobody waits for it: it may go with another sender's batch, as replies do.
    bool sent = IsOpen() && Write(header, request->Data(), request->Size(), true);
    if (tapped) tapped->End(sent ? CallTap::Outcome::Posted : CallTap::Outcome::Lost, nullptr, "");
    return nullptr;
  }
  PendingCalls::ThreadWaiter waiter;
  {
    std::lock_guard<LeanMutex> guard(lock_);
    if (closed_) {
      if (tapped) tapped->End(CallTap::Outcome::Lost, nullptr, "");
      return nullptr;
    }
    pending_.Add(waiter.Shared());
  }
  struct Counted {
    std::atomic<unsigned int>& calling;
    explicit Counted(std::atomic<unsigned int>& count) : calling(count) {
      calling.fetch_add(1, std::memory_order_relaxed);
    }
    ~Counted() { calling.fetch_sub(1, std::memory_order_relaxed); }
  } counted(calling_);
  header.callId = waiter->callId;
  // A failed write closes the channel, and the wait below then ends at once; a frame deferred
  // to another sender fails the same way, as that sender closes the channel.
  Write(header, request->Data(), request->Size(), true);
  request.reset();
  {
    // On a thread of the pool, the wait for the peer leaves the pool's bound.
    ServingPool::Blocking blocking;
    Wait(*waiter, timeoutMs);
  }
  if (tapped) {
    CallTap::Outcome outcome = waiter->failed  ? CallTap::Outcome::RemoteError
                               : waiter->reply ? CallTap::Outcome::Answered
                                               : CallTap::Outcome::Lost;
    tapped->End(outcome, waiter->reply.get(), waiter->error);
  }
  if (waiter->failed) throw RemoteError(waiter->error, waiter->reported);
  return std::move(waiter->reply);
}

void CallEngine::Post(std::shared_ptr<ByteStream> request) {
  if (request->Size() > options_.frameLimit || !IsOpen()) return;
  std::optional<CallTap::Call> tapped;
  auto placeOf = [this] { return TapPlace(); };
  if (options_.tap) tapped.emplace(*options_.tap, CallTap::Direction::ToPeer, placeOf, *request, true);
  FrameHeader header;
  header.kind = FrameKind::Request;
  header.length = request->Size();
  header.chainId = CallChain::Current(this);
  {
    std::lock_guard<LeanMutex> guard(lock_);
    header.callId = pending_.NewPostId();
  }
  bool sent = Wrote(channel_->Write(header, request->Data(), request->Size(), FrameChannel::WriteMode::NeverBlock));
  if (tapped) tapped->End(sent ? CallTap::Outcome::Posted : CallTap::Outcome::Lost, nullptr, "");
}

void CallEngine::Wait(Waiter& waiter, int timeoutMs) {
  Clock::time_point deadline;
  const Clock::time_point* until = nullptr;
  int waitMs = options_.callTimeoutMs;
  if (timeoutMs > 0 && (waitMs <= 0 || timeoutMs < waitMs)) waitMs = timeoutMs;
  if (waitMs > 0) {
    deadline = NowOn(options_.clock.get()) + std::chrono::milliseconds(waitMs);
    until = &deadline;
  }
  auto ready = [&waiter] { return waiter.done || waiter.recheck || !waiter.chained.empty(); };
  std::unique_lock<LeanMutex> lock(lock_);
  if (!reading_ && !closed_ && !waiter.done && waiter.chained.empty() &&
      (until == nullptr || NowOn(options_.clock.get()) < deadline) && ReadOwnReply(waiter, lock, until)) {
    return;
  }
  for (;;) {
    // What the waiter waits for changes under lock_ as well as its own lock: with lock_ held,
    // looking needs no more; a change takes both.
    if (!waiter.chained.empty() && !closed_) {
      // Requests of the chain came before the reply: they are served before the call returns
      // (a posted one, which nobody on the peer waits for, may come just before it). Once
      // closed, they are dropped with the other queued requests.
      Frame frame;
      {
        std::lock_guard<std::mutex> own(waiter.lock);
        frame = pool_.Dequeue(waiter.chained);
      }
      lock.unlock();
      Serve(frame);
      lock.lock();
      --inFlight_;
      continue;
    }
    if (waiter.done) return;
    if (waiter.recheck) {
      std::lock_guard<std::mutex> own(waiter.lock);
      waiter.recheck = false;
    }
    if (closed_ || (until != nullptr && NowOn(options_.clock.get()) >= deadline)) break;
    if (!reading_) {
      reading_ = true;
      // Reads waiting for news from here on: an End meanwhile shuts the channel at once.
      readBlocks_ = true;
      ReadAsWaiter(waiter, lock, until);
      continue;
    }
    pending_.Sleeps(waiter);
    lock.unlock();
    {
      std::unique_lock<std::mutex> own(waiter.lock);
      if (until != nullptr) {
        WaitUntilOn(options_.clock.get(), own, waiter.wake, deadline, ready);
      } else {
        waiter.wake.wait(own, ready);
      }
      // The usual end: whoever read the reply took the call out and woke it.
      if (waiter.done && waiter.chained.empty()) return;
    }
    lock.lock();
    pending_.Rouse(waiter);
  }
  // A call that ends without its answer (lost, timed out) leaves nothing behind: a late reply
  // finds no waiter and is dropped, and requests of its chain that it did not serve go to the
  // pool's turns, as the peer still waits for them.
  if (std::shared_ptr<Waiter>* entry = pending_.Find(waiter.callId)) pending_.Erase(entry);
  {
    std::lock_guard<std::mutex> own(waiter.lock);
    if (!closed_) pool_.TakeOver(waiter.chained);
    waiter.chained.clear();
  }
  // On a lane without a watch, what the peer still sends for it needs one now.
  if (!closed_) watchNeeded_ = true;
  EnsureTurns();
  std::shared_ptr<Waiter> promoted = PromoteSleeper();
  lock.unlock();
  if (promoted) promoted->wake.notify_one();
}

bool CallEngine::ReadOwnReply(Waiter& waiter, std::unique_lock<LeanMutex>& lock, const Clock::time_point* deadline) {
  reading_ = true;
  readBlocks_ = true;
  lock.unlock();
  Frame frame;
  const FrameChannel::ReadStatus status = channel_->Read(frame, FrameChannel::ReadMode::Block, deadline);
  const FrameKind kind = frame.header.kind;
  if (status != FrameChannel::ReadStatus::Frame || frame.header.callId != waiter.callId ||
      (kind != FrameKind::Reply && kind != FrameKind::Error && kind != FrameKind::Declined)) {
    // A request of the peer first (a callback of this call's chain, or any other), an answer
    // to another call, the deadline, the end: as the general read has it, which then reads on.
    const Step step = Took(lock, status, frame, nullptr, nullptr, &waiter);
    if (step == Step::Ended) return false;
    if (ReadsOn(waiter, step)) {
      ReadAsWaiter(waiter, lock, deadline);
    } else {
      ReleaseRole(lock, nullptr, nullptr);
    }
    return false;
  }
  lock.lock();
  ++framesRead_;
  // The reply is this caller's own: it needs no wake, and its entry goes from the list. The
  // channel's FrameDue is noted as the role goes.
  pending_.AnswerOwn(std::move(frame), waiter);
  ReleaseRole(lock, nullptr, nullptr);
  return true;
}

bool CallEngine::ReadsOn(const Waiter& waiter, Step step) const {
  // Both change under lock_ as well as the waiter's own lock: lock_ alone is enough to look.
  return step != Step::TimedOut && !closed_ && !waiter.done && waiter.chained.empty();
}

void CallEngine::ReadAsWaiter(Waiter& waiter, std::unique_lock<LeanMutex>& lock,
                              const Clock::time_point* deadline) {
  for (;;) {
    Step step = ReadOne(lock, FrameChannel::ReadMode::Block, deadline, nullptr, nullptr, &waiter);
    if (step == Step::Ended) return;
    if (!ReadsOn(waiter, step)) break;
  }
  ReleaseRole(lock, nullptr, nullptr);
}

// ReadOne, Took, Route and ServeTaken are inlined into the few places that use them: a request
// read and served passes through each of them once, and their calls cost more than the copies.
[[gnu::always_inline]] inline CallEngine::Step CallEngine::ReadOne(std::unique_lock<LeanMutex>& lock,
                                                                   FrameChannel::ReadMode mode,
                                                                   const Clock::time_point* deadline, Frame* keep,
                                                                   bool* kept, const Waiter* self) {
  readBlocks_ = mode == FrameChannel::ReadMode::Block;
  lock.unlock();
  Frame frame;
  FrameChannel::ReadStatus status = channel_->Read(frame, mode, deadline);
  return Took(lock, status, frame, keep, kept, self);
}

[[gnu::always_inline]] inline CallEngine::Step CallEngine::Took(std::unique_lock<LeanMutex>& lock,
                                                                FrameChannel::ReadStatus status, Frame& frame,
                                                                Frame* keep, bool* kept, const Waiter* self) {
  // The problem is text only when there is one: the usual frame routed costs no string.
  if (status == FrameChannel::ReadStatus::Failed) {
    std::string problem = channel_->ReadProblem();
    Clock::time_point due = channel_->FrameDue();
    lock.lock();
    NoteFrameDue(due);
    return StreamOver(lock, status, problem, keep, kept);
  }
  Clock::time_point due = channel_->FrameDue();
  lock.lock();
  NoteFrameDue(due);
  switch (status) {
    case FrameChannel::ReadStatus::Again:
      return Step::Again;
    case FrameChannel::ReadStatus::TimedOut:
      return Step::TimedOut;
    case FrameChannel::ReadStatus::Frame: {
      ++framesRead_;
      std::shared_ptr<Waiter> woken;
      std::string problem;
      if (!Route(std::move(frame), keep, kept, &woken, problem, self)) {
        return StreamOver(lock, status, problem, keep, kept);
      }
      if (woken && woken.get() != self) {
        // Outside lock_, so that callers arriving meanwhile do not queue behind the wake.
        lock.unlock();
        woken->wake.notify_one();
        lock.lock();
      }
      return Step::Routed;
    }
    default:
      break;
  }
  return StreamOver(lock, status, std::string(), keep, kept);
}

CallEngine::Step CallEngine::StreamOver(std::unique_lock<LeanMutex>& lock, FrameChannel::ReadStatus status,
                                        const std::string& problem, Frame* keep, bool* kept) {
  // The peer left, or broke the protocol. What it sent before it left is still served, the
  // frame this reader kept for itself first.
  reading_ = false;
  const Queued queued = status == FrameChannel::ReadStatus::Closed ? Queued::Serve : Queued::Drop;
  Requeue(keep, kept);
  lock.unlock();
  Shutdown(problem, queued);
  lock.lock();
  TellIfEnded(lock);
  return Step::Ended;
}

void CallEngine::NoteFrameDue(Clock::time_point due) {
  // A frame left incomplete is judged in time by the turn that the reactor's timer asks for
  // (KeepWatch).
  frameDue_ = due;
}

bool CallEngine::ReleaseRole(std::unique_lock<LeanMutex>& lock, Frame* keep, bool* kept) {
  // Nobody is woken again for what is already read, nor for bytes that arrived while the role
  // was held (their news went to a turn that stepped back: missed_): take it all first.
  FrameChannel::ReadMode mode = FrameChannel::ReadMode::BufferedOnly;
  for (;;) {
    Step step = Step::Again;
    if (mode == FrameChannel::ReadMode::BufferedOnly && !channel_->MayHaveBuffered()) {
      // Nothing staged: a read would only let go of lock_ and take it again.
      NoteFrameDue(channel_->FrameDue());
    } else {
      step = ReadOne(lock, mode, nullptr, keep, kept);
    }
    if (step == Step::Ended) return false;
    if (step == Step::Routed) continue;
    if (!missed_ && (mode == FrameChannel::ReadMode::NoWait || channel_->Drained())) break;
    missed_ = false;
    mode = FrameChannel::ReadMode::NoWait;
  }
  reading_ = false;
  if (endAfterRole_) {
    // The connection ended on another lane while this reader held the role; it has taken what
    // had arrived here.
    endAfterRole_ = false;
    Requeue(keep, kept);
    lock.unlock();
    Shutdown("", Queued::Serve);
    lock.lock();
    return false;
  }
  // Closed meanwhile by another thread: the frame kept goes to the queue, to be served (or
  // dropped) with the rest before the end is told.
  if (closed_) Requeue(keep, kept);
  TellIfEnded(lock);
  if (!Watching() && frameDue_ != Clock::time_point::max()) {
    // A frame left half read must be judged in time, and the rest read.
    watchNeeded_ = true;
    EnsureTurns();
  }
  // A turn that serves what it kept looks at the lane again as it ends (Turn: its spin, its
  // park), and arms the watch then; while it serves, the lane is watched once the serve lasts
  // (Lasting), so that requests that come during a short serve cost no arm and disarm of the
  // watch, nor a thread woken for what this one finds a moment later.
  if (kept == nullptr || !*kept) KeepWatch();
  if (std::shared_ptr<Waiter> promoted = PromoteSleeper()) {
    lock.unlock();
    promoted->wake.notify_one();
    lock.lock();
  }
  return true;
}

bool CallEngine::Greet(std::unique_lock<LeanMutex>& lock, const std::function<bool()>& greeting, Frame* keep,
                       bool* kept) {
  lock.unlock();
  bool greeted = false;
  try {
    greeted = greeting();
  } catch (const std::exception& failure) {
    Fail(std::string("the greeting failed: ") + failure.what());
  }
  lock.lock();
  if (!greeted) {
    reading_ = false;
    lock.unlock();
    Shutdown("");
    lock.lock();
    return false;
  }
  return ReleaseRole(lock, keep, kept);
}

void CallEngine::LetGo(std::uint64_t& hold) {
  if (hold != 0 && holder_ == hold) {
    holder_ = 0;
    heldBack_ = 0;
    WantTurns();
  }
  hold = 0;
}

void CallEngine::ReadInTurn(std::unique_lock<LeanMutex>& lock, const std::shared_ptr<CallReceiver>& held,
                            std::uint64_t* hold) {
  if (reading_) {
    // The holder reads on; it looks at the socket again before it lets go.
    missed_ = true;
    return;
  }
  reading_ = true;
  readBlocks_ = false;
  // The requests this read brings beside the one it keeps are held back (Route: queued without
  // turns of their own) when no other turn holds back any: the reading turn serves them after
  // its own (Turn). A peer whose requests pile up while the turn wakes so costs no thread poked
  // and woken per request, each behind the one that would have served it a moment later.
  holding_ = hold != nullptr && holder_ == 0;
  Frame mine;
  bool haveMine = false;
  const bool ended = ReadOne(lock, FrameChannel::ReadMode::NoWait, nullptr, &mine, &haveMine) == Step::Ended ||
                     !ReleaseRole(lock, &mine, &haveMine);
  holding_ = false;
  if (heldBack_ > 0 && holder_ == 0) {
    if (ended || !haveMine) {
      heldBack_ = 0;
    } else {
      holder_ = *hold = ++holds_;
    }
  }
  if (ended || !haveMine) {
    WantTurns();
    return;
  }
  // Other turns serve what is queued while this one serves (and the watch: see ReleaseRole).
  WantTurns();
  ServeTaken(lock, mine, held);
}

void CallEngine::Requeue(Frame* keep, bool* kept) {
  if (keep == nullptr || !*kept) return;
  *kept = false;
  pool_.CountDone();
  if (closed_ && !serveQueued_) return;  // closed by a fault or by this end: it goes
  pool_.PutBack(std::move(*keep));
}

[[gnu::always_inline]] inline void CallEngine::ServeTaken(std::unique_lock<LeanMutex>& lock, Frame& frame,
                                                          const std::shared_ptr<CallReceiver>& held) {
  ++servesBegun_;
  lock.unlock();
  Serve(frame, held);
  lock.lock();
  --inFlight_;
  pool_.CountDone();
  TellIfEnded(lock);
}

void CallEngine::TellEnd(std::unique_lock<LeanMutex>& lock) {
  // The pool's turns serve what is queued first; they are always there to come.
  if (pool_.HasWork()) {
    WantTurns();
    return;
  }
  std::deque<Frame> dropped = pool_.TakeAll();
  endOwed_ = false;
  lock.unlock();
  dropped.clear();
  TellEnded();
  lock.lock();
}

[[gnu::always_inline]] inline bool CallEngine::Route(Frame&& frame, Frame* keep, bool* kept,
                                                     std::shared_ptr<Waiter>* woken, std::string& problem,
                                                     const Waiter* self) {
  const FrameHeader& header = frame.header;
  switch (header.kind) {
    case FrameKind::Reply:
    case FrameKind::Error:
    case FrameKind::Declined: {
      // Null when the call gave up: its late reply goes. The reader notifies the waiter after
      // both locks; the waiter, shared, outlives its own return.
      *woken = pending_.Answer(std::move(frame), self);
      return true;
    }
    case FrameKind::Request: {
      // Read by a reader that was at it as the engine closed by a fault or by this end: it goes.
      if (closed_ && !serveQueued_) return true;
      // An honest peer has about one request per calling thread in flight; a peer past the
      // quota floods, and neither memory nor threads may grow with it.
      if (options_.requestLimit > 0 && inFlight_ >= options_.requestLimit) {
        problem = "more than " + std::to_string(options_.requestLimit) +
                  " requests of the peer are in flight (IPC2_REQUESTS_IN_FLIGHT)";
        if (options_.tap) options_.tap->Refused(CallTap::Quota::RequestsInFlight, TapPlace(), problem);
        return false;
      }
      ++inFlight_;
      if (header.chainId != 0) {
        if (std::shared_ptr<Waiter>* entry = pending_.Find(header.chainId)) {
          Waiter& waiter = **entry;
          pending_.Rouse(waiter);
          bool queued = true;
          {
            std::lock_guard<std::mutex> own(waiter.lock);
            queued = pool_.Enqueue(waiter.chained, std::move(frame));
          }
          *woken = *entry;
          return queued || RefuseQueued(problem);
        }
        // The call it belongs to has given up here; it is served as any other request.
      }
      // A request outside this end's calls: the peer may send more of them, which need a watch.
      watchNeeded_ = true;
      if (keep != nullptr && !*kept) {
        *keep = std::move(frame);
        *kept = true;
        // Taken from here on, so that the end waits for it whenever its reader lets go of lock_.
        pool_.CountTaken();
        return true;
      }
      if (!pool_.Enqueue(std::move(frame))) return RefuseQueued(problem);
      if (holding_) ++heldBack_;
      EnsureTurns();
      return true;
    }
    case FrameKind::Hello:
      problem = "a hello arrived in the middle of the connection";
      return false;
    case FrameKind::Join:
      problem = "a join arrived in the middle of the connection";
      return false;
    case FrameKind::Memory:
      problem = "a shared-memory frame arrived in the middle of the connection";
      return false;
  }
  problem = "a frame of an unknown kind arrived";
  return false;
}

bool CallEngine::RefuseQueued(std::string& problem) const {
  problem = "more than " + std::to_string(options_.queueLimit) +
            " bytes of the peer's requests wait to be served (IPC2_QUEUE_LIMIT)";
  if (options_.tap) options_.tap->Refused(CallTap::Quota::QueueBytes, TapPlace(), problem);
  return false;
}

std::shared_ptr<CallEngine::Waiter> CallEngine::PromoteSleeper() {
  if (closed_ || reading_) return nullptr;
  return pending_.Promote();
}

void CallEngine::EnsureTurns() {
  if (closed_ || !started_) return;
  WantTurns();
  KeepWatch();
}

void CallEngine::TapAs(std::uint32_t connection, std::uint32_t lane) {
  tapLane_.store(lane);
  tapConnection_.store(connection);
  // Closed meanwhile: Shutdown may have looked before the number was here.
  if (!open_.load()) TellTapEnded();
}

void CallEngine::TellTapEnded() {
  // Lane 0 is the connection's; of the two that may tell (Shutdown, TapAs), one does.
  if (!options_.tap || tapLane_.load() != 0 || tapConnection_.load() == 0 || tapEnded_.exchange(true)) return;
  options_.tap->Disconnected(TapPlace());
}

CallTap::Place CallEngine::TapPlace() const {
  CallTap::Place place;
  place.connection = tapConnection_.load(std::memory_order_relaxed);
  place.lane = tapLane_.load(std::memory_order_relaxed);
  place.peer = channel_->Peer();
  return place;
}

void CallEngine::Serve(Frame& frame, const std::shared_ptr<CallReceiver>& held) {
  std::shared_ptr<CallReceiver> looked = held ? nullptr : receiver_.lock();
  CallReceiver* receiver = held ? held.get() : looked.get();
  if (receiver == nullptr) return;
  const std::uint32_t callId = frame.header.callId;
  const bool posted = callId == 0 || (callId & PendingCalls::kPostedCall) != 0;
  std::optional<CallTap::Call> tapped;
  auto placeOf = [this] { return TapPlace(); };
  if (options_.tap) tapped.emplace(*options_.tap, CallTap::Direction::FromPeer, placeOf, *frame.payload, posted);
  std::shared_ptr<ByteStream> reply;
  std::string failure;
  bool failed = false;
  bool reported = false;
  bool refused = false;
  {
    CallChain::Scope scope(this, callId);
    Caller::Scope caller(channel_->Peer());
    try {
      reply = receiver->Receive(std::move(frame.payload));
    } catch (const RefusedRequest& refusal) {
      failed = true;
      reported = true;
      refused = true;
      failure = refusal.what();
    } catch (const RemoteError& error) {
      failed = true;
      reported = error.Reported();
      failure = error.what();
    } catch (const std::exception& error) {
      failed = true;
      failure = error.what();
    } catch (...) {
      failed = true;
      failure = "the request failed with an exception that is not a std::exception";
    }
  }
  if (callId != 0 && !failed && reply->Size() > options_.frameLimit) {
    failed = true;
    failure = "a reply of " + std::to_string(reply->Size()) + " bytes exceeds the frame limit of " +
              std::to_string(options_.frameLimit) + " bytes";
  }
  // Told before the reply leaves: whatever the peer does once it has the reply comes after.
  if (tapped) {
    CallTap::Outcome outcome = refused  ? CallTap::Outcome::Refused
                               : failed ? CallTap::Outcome::RemoteError
                                        : CallTap::Outcome::Answered;
    tapped->End(outcome, failed ? nullptr : reply.get(), failure);
  }
  if (callId != 0) {
    FrameHeader header;
    header.callId = callId;
    if (failed) {
      if (failure.size() > options_.frameLimit) failure.resize(options_.frameLimit);
      header.kind = reported ? FrameKind::Declined : FrameKind::Error;
      header.length = static_cast<std::uint32_t>(failure.size());
      Write(header, reinterpret_cast<const unsigned char*>(failure.data()), failure.size(), true);
    } else {
      header.kind = FrameKind::Reply;
      header.length = reply->Size();
      Write(header, reply->Data(), reply->Size(), true);
    }
  }
  reply.reset();
  // Possibly the last owner of a client end whose users have gone: it closes this engine.
  looked.reset();
}

void CallEngine::Close() { Shutdown(""); }

void CallEngine::Fail(const std::string& problem) { Shutdown(problem); }

void CallEngine::Report(const std::string& problem) const {
  IPC2_REPORT_FATAL("zam::proglibs::ipc2::CallEngine::Report", "The connection with %s is closed: %s",
                    options_.peer.c_str(), problem.c_str());
}

void CallEngine::End() {
  std::unique_lock<LeanMutex> lock(lock_);
  if (closed_) return;
  if (reading_ && !readBlocks_) {
    // The holder takes what has arrived, as it always does before it lets go (ReleaseRole).
    endAfterRole_ = true;
    return;
  }
  // A caller that waits for news may hold the role: the shutdown wakes it, as at any end.
  if (!reading_) {
    reading_ = true;
    readBlocks_ = false;
    Drain(lock);
    reading_ = false;
  }
  lock.unlock();
  Shutdown("", Queued::Serve);
}

void CallEngine::Drain(std::unique_lock<LeanMutex>& lock) {
  // Bounded: a peer that goes on writing here after its connection ended gets no more read.
  for (unsigned int taken = 0; taken < kMostDrained; ++taken) {
    lock.unlock();
    Frame frame;
    FrameChannel::ReadStatus status = channel_->Read(frame, FrameChannel::ReadMode::NoWait, nullptr);
    lock.lock();
    if (status != FrameChannel::ReadStatus::Frame) return;
    std::shared_ptr<Waiter> woken;
    std::string problem;
    // A quota passed (counted by the tap) leaves the rest unread: the connection ends anyway.
    if (!Route(std::move(frame), nullptr, nullptr, &woken, problem)) return;
    if (woken) {
      lock.unlock();
      woken->wake.notify_one();
      lock.lock();
    }
  }
}

void CallEngine::ReportSpinCutBack() const {
  if (!channel_->TakeSpinCutBack()) return;
  IPC2_REPORT_WARNING("zam::proglibs::ipc2::CallEngine::ReportSpinCutBack",
                      "The connection with %s spins no longer than its whole frames pay for: the peer kept "
                      "this end spinning for parts of frames or for frames far apart (IPC2_SPIN_US)",
                      options_.peer.c_str());
}

void CallEngine::Shutdown(const std::string& problem, Queued queued) {
  std::shared_ptr<CallEngine> self = shared_from_this();
  std::deque<Frame> dropped;
  bool tellNow = true;
  {
    std::unique_lock<LeanMutex> lock(lock_);
    if (closed_) {
      // Closed meanwhile (a reader that ends its role, a drain): the end may be owed now.
      TellIfEnded(lock);
      return;
    }
    closed_ = true;
    open_.store(false);
    pending_.WakeAll();
    // The pool's turns serve what is left before the end is told (TellIfEnded).
    serveQueued_ = queued == Queued::Serve;
    if (!serveQueued_) dropped = pool_.TakeAll();
    endOwed_ = serveQueued_;
    tellNow = !serveQueued_;
  }
  // Reported before the peer can see the end, so that whoever watches the peer knows why.
  if (!problem.empty()) Report(problem);
  // Wakes a caller blocked reading.
  channel_->Shutdown();
  Unwatch();
  // A write left for a turn fails now, so that no writer waits for it.
  channel_->Flush();
  if (tellNow) {
    TellEnded();
    return;
  }
  std::unique_lock<LeanMutex> lock(lock_);
  TellIfEnded(lock);
}

void CallEngine::TellEnded() {
  std::shared_ptr<CallReceiver> receiver;
  {
    std::lock_guard<LeanMutex> guard(lock_);
    receiver = keepAlive_ ? std::move(keepAlive_) : receiver_.lock();
  }
  finished_.store(true);
  if (receiver) receiver->EngineClosed();
  TellTapEnded();
}

}  // namespace zam::proglibs::ipc2
