#include "SocketListener.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <system_error>

#include "AdmissionPath.h"
#include "AdoptedSockets.h"
#include "DescriptorLimit.h"
#include "LocalDoor.h"
#include "Report.h"
#include "RuntimeDirectory.h"
#include "ServerRegistry.h"
#include "ServingPool.h"
#include "TcpEndpoint.h"
#include "TlsContext.h"
#include "TlsDoor.h"

namespace zam::proglibs::ipc2 {

namespace {

constexpr char kStartFunction[] = "zam::proglibs::ipc2::SocketListener::Start";
constexpr char kAcceptFunction[] = "zam::proglibs::ipc2::SocketListener::AcceptLoop";

// A listening socket's accept must not wait: another thread of the pool may have taken the
// client, and a socket handed over by a service manager may come blocking.
bool MakeNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

}  // namespace

SocketListener::SocketListener(std::string name, const void* owner, const TransportSettings& settings)
    : name_(std::move(name)),
      owner_(owner),
      settings_(settings),
      users_(std::make_shared<UserConnections>(settings.connectionsPerUser, settings.lanesPerUser)),
      remoteUsers_(std::make_shared<UserConnections>(settings.connectionsPerUser, settings.lanesPerUser)),
      lanes_(std::make_shared<LaneTable>()),
      remoteLanes_(std::make_shared<LaneTable>()),
      tap_(settings.callMonitor ? std::make_shared<CallTap>() : nullptr) {}

std::unique_ptr<SocketListener> SocketListener::Start(const std::string& name, const void* owner,
                                                      const TransportSettings& settings, std::string& problem) {
  // Reported here, and kept for the registering process (Connector::RegistrationProblem).
  auto fail = [&problem](std::string text) -> std::unique_ptr<SocketListener> {
    problem = std::move(text);
    IPC2_REPORT_FATAL(kStartFunction, "%s", problem.c_str());
    return nullptr;
  };
  const std::string notRegistered = "The server " + name + " is not registered: ";
  RuntimeDirectory directory = RuntimeDirectory::Of(settings);
  std::string why;
  if (!directory.Prepare(settings.allowedGroup, why)) {
    return fail("The runtime folder " + directory.Path() + " is refused (" + why + "); the server " + name +
                " is not registered");
  }
  std::unique_ptr<SocketListener> listener(new SocketListener(name, owner, settings));
  // A socket handed over by a service manager is the listener's from here on, whatever comes.
  const int adopted = AdoptedSockets::Take(name);
  if (adopted >= 0) {
    listener->listenFd_ = adopted;
    listener->adopted_ = true;
  }
  if (!directory.SocketPath(name, listener->socketPath_, why)) return fail(notRegistered + why);
  const std::string& path = listener->socketPath_;
  std::string lockPath = directory.LockPath(name);
  int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lockFd < 0) {
    return fail(notRegistered + "its name lock " + lockPath + " cannot be opened: " + std::strerror(errno));
  }
  listener->lockFd_ = lockFd;
  if (::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
    return fail("A server is already listening under the name " + name + " (" + path + "); this one is not registered");
  }
  if (listener->adopted_) {
    std::string wrong = AdoptedSockets::Problem(listener->listenFd_, path);
    if (!wrong.empty()) return fail(notRegistered + wrong);
  } else {
    // The name is ours now: a socket still there was left by a server that died.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return fail(notRegistered + "the stale socket " + path + " cannot be removed: " + std::strerror(errno));
    }
    listener->listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // The socket's owner and rights are set right after bind, and nobody can connect before
    // listen: until then the kernel refuses every client, whatever the umask left on the file.
    if (listener->listenFd_ < 0 ||
        ::bind(listener->listenFd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      return fail(notRegistered + "it cannot listen on " + path + ": " + std::strerror(errno));
    }
  }
  const std::optional<gid_t> group = settings.allowedGroup;
  if (group && ::lchown(path.c_str(), static_cast<uid_t>(-1), *group) != 0) {
    return fail(notRegistered + "its socket " + path + " cannot be given to the group " + std::to_string(*group) +
                ": " + std::strerror(errno) + " (the server's user must be root or a member of that group)");
  }
  if (::chmod(path.c_str(), group ? 0660 : 0600) != 0 || ::listen(listener->listenFd_, SOMAXCONN) != 0 ||
      !MakeNonBlocking(listener->listenFd_)) {
    return fail(notRegistered + "it cannot listen on " + path + ": " + std::strerror(errno));
  }
  if (!settings.listen.empty()) {
    std::string why;
    listener->tls_ = TlsContext::Make(TlsContext::Side::Server, settings, why);
    if (!listener->tls_) return fail(notRegistered + why);
    for (const std::string& address : settings.listen) {
      TcpEndpoint endpoint;
      int fd = -1;
      if (TcpEndpoint::Parse(address, endpoint, why)) fd = endpoint.Listen(why);
      if (fd < 0) return fail(notRegistered + why);
      listener->tlsFds_.push_back(fd);
      listener->tlsAddresses_.push_back(TcpEndpoint::BoundAddress(fd));
    }
  }
  // Reported by the endpoint when it cannot listen; the clients are served without it.
  if (listener->tap_) {
    listener->monitor_ = CallMonitorEndpoint::Start(directory.MonitorPath(name), name, listener->tap_, ::geteuid(), why);
  }
  // Each client holds descriptors of this process: the first server to listen makes room.
  DescriptorLimit::RaiseOnce(name);
  if (!listener->Watch(why)) return fail(notRegistered + why);
  return listener;
}

bool SocketListener::Watch(std::string& problem) {
  ports_.push_back(Port{listenFd_, {}, nullptr});
  for (std::size_t i = 0; i < tlsFds_.size(); ++i) {
    if (!MakeNonBlocking(tlsFds_[i])) {
      problem = "its TLS port " + tlsAddresses_[i] + " cannot be watched: " + std::strerror(errno);
      return false;
    }
    ports_.push_back(Port{tlsFds_[i], tlsAddresses_[i], nullptr});
  }
  try {
    // The pool's threads poll the reactor: one is there before the first client can come.
    ServingPool::Settings pool;
    pool.threads = settings_.poolThreads;
    ServingPool::Process(pool);
  } catch (const std::system_error& failure) {
    problem = std::string("no thread to accept clients: ") + failure.what();
    return false;
  }
  for (std::size_t i = 0; i < ports_.size(); ++i) {
    // Armed once kept: a client may wait already, and its accept arms the watch again.
    std::shared_ptr<Reactor::Watch> watch = Reactor::Process().Add(
        ports_[i].fd, EPOLLIN, [this, i](std::uint32_t events) { Accept(i, events); }, &problem, false);
    if (!watch) return false;
    {
      std::lock_guard<std::mutex> guard(lock_);
      ports_[i].watch = watch;
    }
    Reactor::Process().Arm(*watch);
  }
  return true;
}

SocketListener::~SocketListener() {
  // Its socket goes while the name is still locked.
  monitor_.reset();
  std::vector<std::shared_ptr<Reactor::Watch>> watches;
  std::vector<Reactor::TimerId> retries;
  {
    std::lock_guard<std::mutex> guard(lock_);
    stopping_ = true;
    for (Port& port : ports_) {
      if (port.watch) watches.push_back(port.watch);
      if (port.retry != 0) retries.push_back(port.retry);
      port.retry = 0;
    }
  }
  // Without lock_, which an accept under way takes: each waits for it to end, and none runs after.
  for (const std::shared_ptr<Reactor::Watch>& watch : watches) Reactor::Process().Remove(*watch);
  for (Reactor::TimerId retry : retries) Reactor::Process().Cancel(retry);
  if (listenFd_ >= 0) {
    ::close(listenFd_);
    // Still under the name lock: nobody else can have put a socket of theirs here. A socket
    // handed over by a service manager stays: it is the manager's, and serves the next start.
    if (!adopted_) ::unlink(socketPath_.c_str());
  }
  for (int fd : tlsFds_) ::close(fd);
  if (lockFd_ >= 0) ::close(lockFd_);
}

void SocketListener::Accept(std::size_t index, std::uint32_t events) {
  Port& port = ports_[index];
  const bool remote = !port.tlsAddress.empty();
  std::shared_ptr<Reactor::Watch> watch;
  {
    std::lock_guard<std::mutex> guard(lock_);
    watch = port.watch;
  }
  if ((events & EPOLLERR) != 0) {
    return Broke(remote ? "its TLS port " + port.tlsAddress + " failed" : "its socket failed");
  }
  sockaddr_storage from{};
  socklen_t fromLength = sizeof from;
  int fd = remote ? ::accept4(port.fd, reinterpret_cast<sockaddr*>(&from), &fromLength, SOCK_CLOEXEC)
                  : ::accept4(port.fd, nullptr, nullptr, SOCK_CLOEXEC);
  const int error = errno;
  if (fd >= 0) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      port.starved = false;
    }
    // Watched again before the admission: another thread takes the next client meanwhile.
    Reactor::Process().Arm(*watch);
    std::shared_ptr<Door> door;
    if (remote) {
      const std::string address = TcpEndpoint::Describe(reinterpret_cast<const sockaddr*>(&from), fromLength);
      door = std::make_shared<TlsDoor>(fd, address, tls_, remoteUsers_, remoteLanes_);
    } else {
      door = std::make_shared<LocalDoor>(fd, users_, lanes_);
    }
    AdmissionPath::Admit(std::move(door), AdmissionPath::Entry{name_, owner_, settings_, tap_});
    return;
  }
  switch (error) {
    case EINTR:
    case EAGAIN:
    case ECONNABORTED:
    case EPROTO:
      Reactor::Process().Arm(*watch);
      return;
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM: {
      // The client stays in the backlog and the socket readable: looked at again a little later
      // instead of at once.
      bool first = false;
      {
        std::lock_guard<std::mutex> guard(lock_);
        if (stopping_) return;
        first = !port.starved;
        port.starved = true;
        port.retry = Reactor::Process().At(Reactor::Clock::now() + std::chrono::milliseconds(kStarvedWaitMs),
                                           [this, index] {
                                             std::lock_guard<std::mutex> guard(lock_);
                                             ports_[index].retry = 0;
                                             if (!stopping_) Reactor::Process().Arm(*ports_[index].watch);
                                           });
      }
      if (first) {
        IPC2_REPORT_FATAL(kAcceptFunction, "The server %s cannot accept a client: %s", name_.c_str(),
                          std::strerror(error));
      }
      return;
    }
    default:
      return Broke(std::strerror(error));
  }
}

void SocketListener::Broke(const std::string& why) {
  std::string problem = "The server " + name_ + " accepts no more clients: " + why;
  IPC2_REPORT_FATAL(kAcceptFunction, "%s", problem.c_str());
  // A supervisor asks the registering process; a registration nobody can reach is not working.
  ServerRegistry::Instance().Broken(name_, owner_, std::move(problem));
}

}  // namespace zam::proglibs::ipc2
