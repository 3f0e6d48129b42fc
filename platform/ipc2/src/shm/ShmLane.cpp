#include "ShmLane.h"

#include <linux/futex.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <thread>

#include "ShmHangups.h"

namespace zam::proglibs::ipc2 {

namespace {

void Pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Sleeps while *signal still holds seen, at most timeoutMs; any wake, timeout or interruption
// returns, and the caller looks again.
void Sleep(std::uint32_t* signal, std::uint32_t seen, long long timeoutMs) {
  timespec slice{static_cast<time_t>(timeoutMs / 1000), static_cast<long>((timeoutMs % 1000) * 1000000)};
  ::syscall(SYS_futex, signal, FUTEX_WAIT, seen, &slice, nullptr, 0);
}

}  // namespace

ShmLane::ShmLane(std::unique_ptr<ShmRegion> region, bool server, int socket, int spinUs, int sliceMs, int parkUs)
    : region_(std::move(region)),
      in_(region_->Control(server ? 0 : 1), region_->Data(server ? 0 : 1), region_->RingSize(),
          region_->Sync(server ? 0 : 1)),
      out_(region_->Control(server ? 1 : 0), region_->Data(server ? 1 : 0), region_->RingSize(),
           region_->Sync(server ? 1 : 0)),
      socket_(socket),
      sliceMs_(std::max(sliceMs, 1)),
      readSpin_(spinUs, &frames_),
      watchSpin_(spinUs, &frames_, true),
      parkWait_(parkUs, &frames_),
      writeSpin_(spinUs),
      watch_(ShmHangups::Watch(socket, [this] { return Hangup(); })) {
  // Armed from the start: a reactor may watch the socket before anything has read the ring.
  in_.Arm();
  armedOwn_ = true;
}

ShmLane::~ShmLane() { ShmHangups::Forget(watch_, socket_); }

bool ShmLane::Hangup() {
  CheckSocket();
  if (!Ended()) return true;
  WakeAll();
  return false;
}

ShmLane::Clock::time_point ShmLane::Deadline(int timeoutMs) {
  return Clock::now() + std::chrono::milliseconds(timeoutMs);
}

void ShmLane::Fault(const std::string& problem) {
  {
    std::lock_guard<std::mutex> guard(problemLock_);
    if (problem_.empty()) problem_ = problem;
  }
  ended_.store(true, std::memory_order_release);
}

std::string ShmLane::Problem() const {
  std::lock_guard<std::mutex> guard(problemLock_);
  return problem_;
}

std::string ShmLane::Problem(int error) const {
  if (error == EPROTO) return Problem();
  return std::string("reading the shared memory failed: ") + std::strerror(error);
}

bool ShmLane::CheckSocket(bool drain) {
  unsigned char bytes[kMostWakeBytes];
  ssize_t got = ::recv(socket_, bytes, sizeof bytes, MSG_DONTWAIT | (drain ? 0 : MSG_PEEK));
  if (got > 0) {
    // Everything else goes through the rings now: other bytes here are no part of the protocol.
    if (std::any_of(bytes, bytes + got, [](unsigned char byte) { return byte != kWakeByte; })) {
      Fault("the peer wrote on the socket of a shared-memory lane");
    } else {
      // The end of the stream may wait behind the wakes: a read sees it only once they are gone.
      pollfd end{socket_, POLLRDHUP, 0};
      if (::poll(&end, 1, 0) == 1 && (end.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
        ended_.store(true, std::memory_order_release);
      }
    }
    return true;
  }
  if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
    ended_.store(true, std::memory_order_release);
  }
  return false;
}

template <typename Ready>
ShmLane::Wait ShmLane::WaitFor(Ready ready, std::uint32_t* signal, std::uint32_t* asleep, std::uint32_t* spinning,
                               const Clock::time_point* deadline, SpinBudget* budget, bool sleep) {
  if (ready()) return Wait::Ready;
  const std::chrono::microseconds spin = budget != nullptr ? budget->Next() : std::chrono::microseconds::zero();
  if (budget != nullptr) cutBack_.Note(*budget);
  bool spun = spin.count() > 0;
  if (spun) {
    __atomic_fetch_add(spinning, 1, __ATOMIC_SEQ_CST);
    // The clock is read once per round of looks, from the end of the first on: a read costs as
    // much as a short wait on some machines, and most waits end within the first round, which
    // the budget is not charged for.
    Clock::time_point started;
    Clock::time_point now;
    Wait result = Wait::TimedOut;  // here: the spin ran out
    for (bool first = true;; first = false) {
      for (int i = 0; i < 64 && result == Wait::TimedOut; ++i) {
        if (ready()) {
          result = Wait::Ready;
        } else if (Ended()) {
          result = Wait::Ended;
        } else {
          Pause();
        }
      }
      if (result != Wait::TimedOut) break;
      now = Clock::now();
      if (first) started = now;
      if (now - started >= spin || (deadline != nullptr && now >= *deadline)) break;
    }
    budget->Spent(now - started);
    if (result != Wait::TimedOut) {
      __atomic_fetch_sub(spinning, 1, __ATOMIC_SEQ_CST);
      if (result == Wait::Ready) budget->Heard();
      return result;
    }
    budget->RanOut();
  }
  if (!sleep) {
    if (spun) __atomic_fetch_sub(spinning, 1, __ATOMIC_SEQ_CST);
    if (ready()) return Wait::Ready;
    return Ended() ? Wait::Ended : Wait::TimedOut;
  }
  // Wakes that found nothing: the peer may bump the futex word without end. Past a few in a
  // row each look waits a little first, so that such a peer costs this end a bounded share of
  // a core, not all of it.
  unsigned int idleWakes = 0;
  for (;;) {
    if (idleWakes >= kIdleWakes) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Announced before the last look (and, after a spin, before the spinner leaves): a producer
    // that publishes after that look sees the sleeper and bumps the word, so that the futex wait
    // returns at once rather than miss it.
    __atomic_fetch_add(asleep, 1, __ATOMIC_SEQ_CST);
    if (spun) {
      __atomic_fetch_sub(spinning, 1, __ATOMIC_SEQ_CST);
      spun = false;
    }
    const std::uint32_t seen = __atomic_load_n(signal, __ATOMIC_SEQ_CST);
    bool isReady = ready();
    bool ended = Ended();
    long long sliceMs = sliceMs_;
    if (deadline != nullptr) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      sliceMs = std::clamp<long long>(left, 0, sliceMs_);
    }
    if (!isReady && !ended && sliceMs > 0) Sleep(signal, seen, sliceMs);
    __atomic_fetch_sub(asleep, 1, __ATOMIC_SEQ_CST);
    if (isReady || ready()) return Wait::Ready;
    if (ended || Ended()) return Wait::Ended;
    CheckSocket();
    if (Ended()) return Wait::Ended;
    if (deadline != nullptr && Clock::now() >= *deadline) return Wait::TimedOut;
    ++idleWakes;
  }
}

ssize_t ShmLane::Receive(unsigned char* into, std::size_t room, bool wait) {
  for (;;) {
    std::size_t taken = 0;
    switch (in_.Take(into, room, taken)) {
      case ShmRing::Result::Done:
        return static_cast<ssize_t>(taken);
      case ShmRing::Result::Corrupt:
        Fault("the peer's index of a shared-memory ring is out of range");
        break;
      default:
        break;
    }
    // What the peer wrote before it went is still read; then the stream ends.
    if (Ended()) {
      if (Problem().empty()) return 0;
      errno = EPROTO;
      return -1;
    }
    if (!wait) {
      errno = EAGAIN;
      return -1;
    }
    WaitFor([this] { return in_.Peek() != ShmRing::Result::Empty; }, in_.DataSignal(), in_.ReadersAsleep(),
            in_.ReadersSpinning(), nullptr, &readSpin_);
  }
}


ssize_t ShmLane::Send(const iovec* parts, int count, bool wait) {
  for (;;) {
    // Nobody reads a ring whose peer has gone: what is written now would be lost unseen.
    if (Ended()) {
      errno = Problem().empty() ? EPIPE : EPROTO;
      return -1;
    }
    std::size_t put = 0;
    switch (out_.Put(parts, count, put)) {
      case ShmRing::Result::Done:
        if (put > 0) WakePeer();
        return static_cast<ssize_t>(put);
      case ShmRing::Result::Corrupt:
        Fault("the peer's index of a shared-memory ring is out of range");
        continue;
      default:
        break;
    }
    if (!wait) {
      errno = EAGAIN;
      return -1;
    }
    WaitFor([this] { return out_.Space() != ShmRing::Result::Full; }, out_.RoomSignal(), out_.ProducersAsleep(),
            out_.ProducersSpinning(), nullptr, &writeSpin_);
  }
}

int ShmLane::Await(bool reading, int timeoutMs) {
  const Clock::time_point deadline = timeoutMs < 0 ? Clock::time_point::max() : Deadline(timeoutMs);
  const Clock::time_point* until = timeoutMs < 0 ? nullptr : &deadline;
  Wait wait = reading ? WaitFor([this] { return in_.Peek() != ShmRing::Result::Empty; }, in_.DataSignal(),
                                in_.ReadersAsleep(), in_.ReadersSpinning(), until, &readSpin_)
                      : WaitFor([this] { return out_.Space() != ShmRing::Result::Full; }, out_.RoomSignal(),
                                out_.ProducersAsleep(), out_.ProducersSpinning(), until, &writeSpin_);
  // The end, too, is for Receive (or Send) to tell.
  return wait == Wait::TimedOut ? 0 : 1;
}

void ShmLane::WakePeer() {
  if (!out_.TakeArmed()) return;
  // A full socket is readable already; a peer that has gone is seen by the next write.
  unsigned char wake = kWakeByte;
  ssize_t sent = ::send(socket_, &wake, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
  (void)sent;
}

void ShmLane::TakeBack() {
  std::lock_guard<LeanMutex> guard(armLock_);
  ++watching_;
  if (!armedOwn_) return;
  armedOwn_ = false;
  // The peer took it: its wake makes the reactor's watch fire, and the engine arms again.
  if (!in_.Disarm()) lookOwed_ = true;
}

bool ShmLane::Restore() {
  std::lock_guard<LeanMutex> guard(armLock_);
  if (--watching_ > 0 || !armWanted_) return false;
  // The reactor watches for this arming: kept armed whatever the ring holds now, which the
  // caller reads as news.
  armWanted_ = false;
  armedOwn_ = true;
  return in_.Arm();
}

bool ShmLane::GiveBack(bool news) {
  news = Restore() || news;
  const bool peek = !news;
  // Back to the reactor: a hangup, or bytes other than wakes, that made the socket readable
  // while the lane was armed are seen now, off the path of a request, so that the reactor is not
  // woken for them again and again. Wakes are left for the next arming to drain.
  if (peek && CheckSocket(false)) {
    std::lock_guard<LeanMutex> guard(armLock_);
    lookOwed_ = true;
  }
  return news || Ended();
}

bool ShmLane::BeforeWatch() {
  std::lock_guard<LeanMutex> guard(armLock_);
  // A watcher of the ring arms it as it leaves: taken back now, its ring would go unwatched.
  if (watching_ > 0) {
    armWanted_ = true;
    return false;
  }
  // Armed since the last arming: the reactor may have found the socket readable meanwhile, for
  // a wake or for anything else, and nothing has looked at it since.
  if (armedOwn_) {
    if (!in_.Disarm()) lookOwed_ = true;
    armedOwn_ = false;
    lookOwed_ = true;
  }
  if (lookOwed_) {
    lookOwed_ = false;
    CheckSocket(true);
  }
  if (Ended()) return true;
  if (in_.Arm()) {
    if (!in_.Disarm()) lookOwed_ = true;
    return true;
  }
  armedOwn_ = true;
  return false;
}

bool ShmLane::SpinForNews() {
  TakeBack();
  // With the role free, bytes in the ring are news: nobody else watches a lane the reactor has.
  auto ready = [this] { return in_.Peek() != ShmRing::Result::Empty; };
  return GiveBack(WaitFor(ready, in_.WatchSignal(), in_.WatchersAsleep(), in_.WatchersSpinning(), nullptr,
                          &watchSpin_, false) != Wait::TimedOut);
}

bool ShmLane::WillSpin() {
  const bool granted = watchSpin_.Grants();
  cutBack_.Note(watchSpin_);
  return granted;
}

bool ShmLane::ParkForNews(const std::atomic<bool>& cut) {
  TakeBack();
  const std::chrono::microseconds park = parkWait_.Next();
  auto news = [this] { return in_.Peek() != ShmRing::Result::Empty; };
  const Clock::time_point started = Clock::now();
  const Clock::time_point until = started + park;
  const Wait wait = WaitFor([&] { return news() || cut.load(std::memory_order_relaxed); }, in_.WatchSignal(),
                            in_.WatchersAsleep(), in_.WatchersSpinning(), &until, nullptr, park.count() > 0);
  const bool came = news();
  if (came) {
    parkWait_.Heard();
    // The spin skipped for it would have found it: the peer answers quickly again.
    if (Clock::now() - started < watchSpin_.Length()) watchSpin_.Heard();
  } else if (wait == Wait::TimedOut && !cut.load(std::memory_order_relaxed)) {
    parkWait_.RanOut();
  }
  return GiveBack(came);
}

void ShmLane::Shutdown() {
  ended_.store(true, std::memory_order_release);
  WakeAll();
}

void ShmLane::WakeAll() {
  ShmRing::Signal(in_.DataSignal());
  ShmRing::Signal(out_.RoomSignal());
  ShmRing::Signal(in_.WatchSignal());
}

}  // namespace zam::proglibs::ipc2
