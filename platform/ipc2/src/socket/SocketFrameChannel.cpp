#include "SocketFrameChannel.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "TransportSettings.h"

namespace zam::proglibs::ipc2 {

namespace {

constexpr std::uint32_t kSocketEvent = 1;
constexpr std::uint32_t kWakeEvent = 2;

void Signal(int eventFd) {
  std::uint64_t one = 1;
  ssize_t written = ::write(eventFd, &one, sizeof one);
  (void)written;  // a full counter wakes as well
}

}  // namespace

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

bool SocketFrameChannel::MakeSets(unsigned int place) {
  // The first place's set before the second's: the kernel offers an arrival to the sets in the
  // order they took the socket.
  for (unsigned int made = 0; made <= place; ++made) {
    std::call_once(made_[made], [this, made] {
      if (!watchFailed_.load(std::memory_order_acquire)) MakeSet(made);
    });
  }
  return !watchFailed_.load(std::memory_order_acquire);
}

void SocketFrameChannel::MakeSet(unsigned int place) {
  if (place == 0) {
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) return Unwatchable(errno);
    wakeFd_.store(wake);
    // Wake looks for the eventfd after it notes the wake owed, this after it stores the
    // eventfd: one of them at least writes it.
    if (wakeOwed_.load()) Signal(wake);
  }
  const int set = ::epoll_create1(EPOLL_CLOEXEC);
  if (set < 0) return Unwatchable(errno);
  epoll_event wakeEvent{};
  wakeEvent.events = EPOLLIN | EPOLLET;
  wakeEvent.data.u32 = kWakeEvent;
  // Exclusive: an arrival goes to the first set, in the order they were added, that has a
  // watcher waiting, not to all of them. (The end of stream is EPOLLIN as well.)
  epoll_event socketEvent{};
  socketEvent.events = EPOLLIN | EPOLLET | EPOLLEXCLUSIVE;
  socketEvent.data.u32 = kSocketEvent;
  int error = 0;
  if (::epoll_ctl(set, EPOLL_CTL_ADD, wakeFd_.load(std::memory_order_relaxed), &wakeEvent) != 0) error = errno;
  {
    std::lock_guard<std::mutex> guard(watchLock_);
    // Closed with the channel from here on, whatever comes.
    epollFds_[place] = set;
    // The second place's set is made without the socket while the first place spins, as
    // SecondTakesNews would have left it.
    const bool takes = place == 0 || !secondOut_;
    if (error == 0 && takes && ::epoll_ctl(set, EPOLL_CTL_ADD, fd_, &socketEvent) != 0) error = errno;
  }
  if (error != 0) Unwatchable(error);
}

void SocketFrameChannel::Unwatchable(int error) {
  unwatchable_ = std::string("it cannot be watched: ") + std::strerror(error);
  watchFailed_.store(true, std::memory_order_release);
}

std::string SocketFrameChannel::WatchProblem() const {
  return watchFailed_.load(std::memory_order_acquire) ? unwatchable_ : std::string();
}

const std::string& SocketFrameChannel::ReadProblem() const {
  return watchFailed_.load(std::memory_order_acquire) ? unwatchable_ : reader_.Problem();
}

SocketFrameChannel::~SocketFrameChannel() {
  for (int fd : {fd_, epollFds_[0], epollFds_[1], wakeFd_.load()}) {
    if (fd >= 0) ::close(fd);
  }
}

FrameChannel::ReadStatus SocketFrameChannel::Read(Frame& frame, ReadMode mode, const Clock::time_point* deadline) {
  // A channel that cannot be watched is read no more: the engine closes it, telling why.
  if (watchFailed_.load(std::memory_order_acquire)) return ReadStatus::Failed;
  ReadStatus status = ReadStatus::Again;
  if (mode != ReadMode::Block || !SpinRead(frame, deadline, status)) status = reader_.Next(frame, mode, deadline);
  if (status == ReadStatus::Frame) frames_.store(frames_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  if (restoreOwed_.load(std::memory_order_relaxed)) RestoreSecondAfterRead();
  return status;
}

void SocketFrameChannel::RestoreSecondAfterRead() {
  if (!reader_.Drained()) return;
  std::lock_guard<std::mutex> guard(watchLock_);
  if (!restoreOwed_.load(std::memory_order_relaxed)) return;
  restoreOwed_.store(false, std::memory_order_relaxed);
  if (!firstWatched_) SecondTakesNews(true);
}

void SocketFrameChannel::SecondTakesNews(bool takes) {
  if (secondOut_ != takes) return;
  if (epollFds_[1] < 0) {
    // Not made yet: made so (MakeSet).
    secondOut_ = !takes;
    return;
  }
  epoll_event event{};
  event.events = EPOLLIN | EPOLLET | EPOLLEXCLUSIVE;
  event.data.u32 = kSocketEvent;
  // Put back at the end of the socket's waiters, behind the first place's set, as it was made;
  // the kernel looks at the socket then: bytes already there are the second place's news.
  int done = ::epoll_ctl(epollFds_[1], takes ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, fd_, &event);
  if (done == 0 || errno == (takes ? EEXIST : ENOENT)) secondOut_ = !takes;
}

int SocketFrameChannel::Look(epoll_event* events, int room, bool sets) {
  if (sets) return ::epoll_wait(epollFds_[0], events, room, 0);
  // Whether the socket holds bytes (or its end), not whether new ones came: the turn that
  // spins has read it empty before.
  pollfd socket{fd_, POLLIN, 0};
  if (::poll(&socket, 1, 0) <= 0) return 0;
  events[0] = epoll_event{};
  events[0].data.u32 = kSocketEvent;
  return 1;
}

int SocketFrameChannel::LookForNews(epoll_event* events, int room, int& timeoutMs, bool sets) {
  if (timeoutMs == 0) return 0;
  const std::chrono::microseconds spin = watchSpin_.Next();
  cutBack_.Note(watchSpin_);
  if (spin.count() == 0) return 0;
  // What came while this thread served needs no change to the second place's set.
  int count = Look(events, room, sets);
  if (count != 0) return count;
  if (sets) {
    std::lock_guard<std::mutex> guard(watchLock_);
    SecondTakesNews(false);
  }
  const Clock::time_point started = Clock::now();
  const Clock::time_point due = started + std::chrono::milliseconds(timeoutMs);
  Clock::time_point until = started + spin;
  if (timeoutMs > 0) until = std::min(until, due);
  Clock::time_point now = started;
  for (;;) {
    count = Look(events, room, sets);
    if (count != 0) {
      watchSpin_.Spent(now - started);
      for (int i = 0; i < count; ++i) {
        if (events[i].data.u32 == kSocketEvent) watchSpin_.Heard();
      }
      return count;
    }
    now = Clock::now();
    if (now >= until) break;
  }
  watchSpin_.Spent(now - started);
  watchSpin_.RanOut();
  // The sleep that follows waits only for what is left of the timeout.
  if (timeoutMs > 0) {
    timeoutMs = static_cast<int>(
        std::max<long long>(0, std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now()).count()));
  }
  return 0;
}

bool SocketFrameChannel::SpinRead(Frame& frame, const Clock::time_point* deadline, ReadStatus& status) {
  if (watchersAsleep_.load(std::memory_order_relaxed) > 0) return false;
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
    // A watcher that went to sleep meanwhile: the rest of the wait is asleep as well.
    if (watchersAsleep_.load(std::memory_order_relaxed) > 0) {
      readSpin_.Spent(now - started);
      return false;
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

bool SocketFrameChannel::WaitForNews(unsigned int place, int timeoutMs) {
  // Without its set the wait is news: the read that follows fails, and says why.
  if (!MakeSets(place)) return true;
  const bool first = place == 0 && watchSpin_.Spins();
  epoll_event events[2];
  int count = 0;
  if (first) {
    {
      std::lock_guard<std::mutex> guard(watchLock_);
      firstWatched_ = true;
      restoreOwed_.store(false, std::memory_order_relaxed);
    }
    count = LookForNews(events, 2, timeoutMs, true);
    if (count == 0) {
      // Asleep, the first place is woken first again: the second takes only what comes on top.
      std::lock_guard<std::mutex> guard(watchLock_);
      SecondTakesNews(true);
    }
  }
  if (count == 0) {
    watchersAsleep_.fetch_add(1, std::memory_order_relaxed);
    count = ::epoll_wait(epollFds_[place], events, 2, timeoutMs);
    watchersAsleep_.fetch_sub(1, std::memory_order_relaxed);
  }
  bool news = false;
  for (int i = 0; i < count; ++i) news = news || events[i].data.u32 == kSocketEvent;
  if (first) {
    std::lock_guard<std::mutex> guard(watchLock_);
    firstWatched_ = false;
    // With news after a spin, the second place waits for the read that takes it: put back now,
    // it would be woken for bytes that this watcher is about to read.
    if (secondOut_ && news) {
      restoreOwed_.store(true, std::memory_order_relaxed);
    } else {
      SecondTakesNews(true);
    }
  }
  return news;
}

bool SocketFrameChannel::SpinForNews() {
  // Nobody sleeps in the second place of a channel that the reactor watches: its set, if it
  // was ever made, stays; and the look is at the socket, which needs no set.
  epoll_event event{};
  int timeoutMs = -1;
  const int count = watchSpin_.Spins() ? LookForNews(&event, 1, timeoutMs, false) : Look(&event, 1, false);
  return count > 0;
}

void SocketFrameChannel::Wake() {
  int wake = wakeFd_.load();
  if (wake < 0) {
    // Nobody waits before the eventfd is made; the first wait still returns at once, as it
    // would for a written eventfd (see MakeSet).
    wakeOwed_.store(true);
    wake = wakeFd_.load();
    if (wake < 0) return;
  }
  Signal(wake);
}

void SocketFrameChannel::Shutdown() {
  // Wakes a thread blocked reading; the descriptor itself stays until the object goes.
  ::shutdown(fd_, SHUT_RDWR);
  Wake();
}

}  // namespace zam::proglibs::ipc2
