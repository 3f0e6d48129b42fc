#include "CallMonitorEndpoint.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>

#include "CallEventText.h"
#include "CallMonitor.h"
#include "CallTap.h"
#include "PeerCredentials.h"
#include "Report.h"

namespace zam::proglibs::ipc2 {

namespace {

constexpr char kStartFunction[] = "zam::proglibs::ipc2::CallMonitorEndpoint::Start";
constexpr char kAdmitFunction[] = "zam::proglibs::ipc2::CallMonitorEndpoint::Admit";
constexpr char kAcceptFunction[] = "zam::proglibs::ipc2::CallMonitorEndpoint::AcceptLoop";
// How long a session waits at most before it looks whether the endpoint or the monitor went.
constexpr int kLookMs = 200;
constexpr int kRequestMs = 2000;
constexpr std::size_t kMostRequest = 256;
// Events that wait for one monitor, and their bytes; past either, it loses events.
constexpr std::size_t kQueuedEvents = 4096;
constexpr std::size_t kQueuedBytes = std::size_t{16} << 20;

// The endpoint's threads poll, read, format and write a line at a time: a small stack each, so
// that a server under a memory limit gives the monitor little of it.
constexpr std::size_t kThreadStack = 256 * 1024;

void* RunBody(void* body) {
  std::unique_ptr<std::function<void()>> owned(static_cast<std::function<void()>*>(body));
  (*owned)();
  return nullptr;
}

// Starts body on a thread of kThreadStack bytes; false when none could be started.
bool StartThread(std::function<void()> body, pthread_t& thread) {
  pthread_attr_t attributes;
  if (::pthread_attr_init(&attributes) != 0) return false;
  ::pthread_attr_setstacksize(&attributes, kThreadStack);
  auto* owned = new std::function<void()>(std::move(body));
  const bool started = ::pthread_create(&thread, &attributes, &RunBody, owned) == 0;
  ::pthread_attr_destroy(&attributes);
  if (!started) delete owned;
  return started;
}

}  // namespace

struct CallMonitorEndpoint::Shared {
  std::string name;
  std::shared_ptr<CallTap> tap;
  uid_t owner = 0;
  std::atomic<bool> stopping{false};
  std::mutex lock;
  std::condition_variable ended;
  unsigned int sessions = 0;  // under lock

  // Sends all of text, waiting for the monitor in slices; false when it went, or the endpoint did.
  bool Send(int fd, const std::string& text) const {
    std::size_t sent = 0;
    while (sent < text.size()) {
      if (stopping.load()) return false;
      ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
      pollfd watch{fd, POLLOUT, 0};
      if (::poll(&watch, 1, kLookMs) < 0 && errno != EINTR) return false;
      if ((watch.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return false;
    }
    return true;
  }

  // The line that tells the monitor the server stops serving, as far as its socket takes it at
  // once: a monitor that reads too slowly for that finds the end as after a crash.
  static void SendEnd(int fd, CallEventText::Form form) {
    const std::string text = CallEventText::End(form);
    while (::send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno == EINTR) {
    }
  }

  // The request line, within its time and size; false when none came.
  bool ReadRequest(int fd, std::string& line) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRequestMs);
    for (;;) {
      const std::size_t end = line.find('\n');
      if (end != std::string::npos) {
        line.resize(end);
        return true;
      }
      if (line.size() >= kMostRequest || stopping.load()) return false;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) return false;
      pollfd watch{fd, POLLIN, 0};
      int ready = ::poll(&watch, 1, static_cast<int>(std::min<long long>(left, kLookMs)));
      if (ready < 0 && errno != EINTR) return false;
      if (ready <= 0) continue;
      char buffer[kMostRequest];
      ssize_t n = ::recv(fd, buffer, kMostRequest - line.size(), MSG_DONTWAIT);
      if (n == 0) return false;
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        return false;
      }
      line.append(buffer, static_cast<std::size_t>(n));
    }
  }

  // True while the monitor is there: it sends nothing after its request, so anything readable
  // is its end (or a protocol it does not keep, which ends it as well).
  static bool StillThere(int fd) {
    pollfd watch{fd, POLLIN, 0};
    return ::poll(&watch, 1, 0) == 0;
  }

  void Serve(int fd) {
    std::string line;
    CallEventText::Request request;
    std::string problem;
    if (!ReadRequest(fd, line)) return;
    if (!CallEventText::Parse(line, request, problem)) {
      Send(fd, "refused: " + problem + "\n");
      return;
    }
    if (request.stats) {
      Send(fd, CallEventText::Stats(tap->Stats(), *tap, request.form));
      return;
    }
    auto monitor = std::make_shared<CallMonitor>(kQueuedEvents, kQueuedBytes);
    tap->Attach(monitor);
    for (;;) {
      CallMonitor::EventPointer event;
      std::uint64_t lost = 0;
      if (stopping.load()) {
        SendEnd(fd, request.form);
        break;
      }
      if (!monitor->Next(event, lost, kLookMs)) {
        if (!StillThere(fd)) break;
        continue;
      }
      std::string text;
      if (event) text = CallEventText::Event(*event, *tap, request);
      if (lost != 0) text += CallEventText::Lost(lost, request.form);
      if (!text.empty() && !Send(fd, text)) break;
    }
    tap->Detach(monitor.get());
    monitor->Stop();
  }
};

bool CallMonitorEndpoint::MayWatch(const PeerCredentials& peer, uid_t owner) {
  return peer.uid == owner || peer.uid == 0;
}

CallMonitorEndpoint::CallMonitorEndpoint(std::string path, std::shared_ptr<Shared> shared)
    : path_(std::move(path)), shared_(std::move(shared)) {}

std::unique_ptr<CallMonitorEndpoint> CallMonitorEndpoint::Start(const std::string& path, const std::string& name,
                                                                 std::shared_ptr<CallTap> tap, uid_t owner,
                                                                 std::string& problem) {
  auto shared = std::make_shared<Shared>();
  shared->name = name;
  shared->tap = std::move(tap);
  shared->owner = owner;
  std::unique_ptr<CallMonitorEndpoint> endpoint(new CallMonitorEndpoint(path, std::move(shared)));
  auto fail = [&problem, &path](const std::string& why) -> std::unique_ptr<CallMonitorEndpoint> {
    problem = "no call monitor can listen on " + path + ": " + why;
    IPC2_REPORT_FATAL(kStartFunction, "%s", problem.c_str());
    return nullptr;
  };
  sockaddr_un address{};
  if (path.size() >= sizeof address.sun_path) return fail("the path is too long for a socket address");
  // The caller holds the server's name lock: a socket left here is a dead server's.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(std::strerror(errno));
  endpoint->listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  // Nobody can connect before listen; the rights are set first.
  if (endpoint->listenFd_ < 0 ||
      ::bind(endpoint->listenFd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::chmod(path.c_str(), 0600) != 0 || ::listen(endpoint->listenFd_, 16) != 0 ||
      ::pipe2(endpoint->wake_, O_CLOEXEC) != 0) {
    return fail(std::strerror(errno));
  }
  if (!StartThread([raw = endpoint.get()] { raw->AcceptLoop(); }, endpoint->thread_)) {
    return fail("no thread to accept watchers");
  }
  endpoint->threadStarted_ = true;
  return endpoint;
}

CallMonitorEndpoint::~CallMonitorEndpoint() {
  shared_->stopping.store(true);
  if (threadStarted_) {
    char stop = 0;
    while (::write(wake_[1], &stop, 1) < 0 && errno == EINTR) {
    }
    ::pthread_join(thread_, nullptr);
  }
  if (listenFd_ >= 0) {
    ::close(listenFd_);
    ::unlink(path_.c_str());
  }
  for (int fd : wake_) {
    if (fd >= 0) ::close(fd);
  }
  std::unique_lock<std::mutex> guard(shared_->lock);
  shared_->ended.wait(guard, [this] { return shared_->sessions == 0; });
}

void CallMonitorEndpoint::AcceptLoop() {
  auto broke = [this](const char* why) {
    IPC2_REPORT_FATAL(kAcceptFunction, "The call monitor of the server %s takes no more watchers: %s",
                      shared_->name.c_str(), why);
  };
  for (;;) {
    pollfd watch[2] = {{listenFd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int ready = ::poll(watch, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready >= 0 && watch[1].revents != 0) return;  // the endpoint is being destroyed
    if (ready < 0) return broke(std::strerror(errno));
    if ((watch[0].revents & (POLLERR | POLLNVAL)) != 0) return broke("its socket failed");
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      Admit(fd);
    } else if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
      // Out of descriptors the client stays queued: wait a little instead of spinning on it.
      ::poll(watch + 1, 1, 100);
    }
  }
}

void CallMonitorEndpoint::Admit(int fd) {
  std::optional<PeerCredentials> peer = PeerCredentials::Of(fd);
  if (!peer) {
    ::close(fd);
    return;
  }
  const std::string& name = shared_->name;
  if (!MayWatch(*peer, shared_->owner)) {
    IPC2_REPORT_FATAL(kAdmitFunction, "The server %s refused a call monitor from %s: only user %u and root may watch its calls",
                      name.c_str(), peer->Describe().c_str(), static_cast<unsigned int>(shared_->owner));
    shared_->Send(fd, "refused: user " + std::to_string(peer->uid) + " may not watch the calls of this server\n");
    ::close(fd);
    return;
  }
  bool room = false;
  {
    std::lock_guard<std::mutex> guard(shared_->lock);
    room = shared_->sessions < kMostSessions;
    if (room) ++shared_->sessions;
  }
  if (!room) {
    shared_->Send(fd, "refused: " + std::to_string(kMostSessions) + " monitors watch this server already\n");
    ::close(fd);
    return;
  }
  pthread_t session;
  const bool started = StartThread(
      [shared = shared_, fd] {
        shared->Serve(fd);
        ::close(fd);
        std::lock_guard<std::mutex> guard(shared->lock);
        --shared->sessions;
        shared->ended.notify_all();
      },
      session);
  if (started) {
    ::pthread_detach(session);
  } else {
    ::close(fd);
    std::lock_guard<std::mutex> guard(shared_->lock);
    --shared_->sessions;
  }
}

}  // namespace zam::proglibs::ipc2
