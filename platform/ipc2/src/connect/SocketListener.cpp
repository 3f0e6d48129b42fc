#include "SocketListener.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

#include "AdmissionPath.h"
#include "AdoptedSockets.h"
#include "DescriptorLimit.h"
#include "LocalDoor.h"
#include "Report.h"
#include "RuntimeDirectory.h"
#include "ServerRegistry.h"
#include "TcpEndpoint.h"
#include "TlsContext.h"
#include "TlsDoor.h"

namespace zam::proglibs::ipc2 {

namespace {

constexpr char kStartFunction[] = "zam::proglibs::ipc2::SocketListener::Start";
constexpr char kAcceptFunction[] = "zam::proglibs::ipc2::SocketListener::AcceptLoop";
// How long the accept loop waits before it tries again when the process is out of descriptors.
constexpr int kStarvedPauseMs = 100;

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
      ::pipe2(listener->wake_, O_CLOEXEC) != 0) {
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
  // Each client holds descriptors of this process: the first server to listen makes room. Its
  // local clients' lanes move into shared memory when it offers it.
  DescriptorLimit::RaiseOnce(name, settings.sharedMemory ? DescriptorLimit::kPerIdleClientInSharedMemory
                                                         : DescriptorLimit::kPerIdleClient);
  try {
    listener->thread_ = std::thread([raw = listener.get()] { raw->AcceptLoop(); });
  } catch (const std::system_error& failure) {
    return fail(notRegistered + "no thread to accept clients: " + failure.what());
  }
  return listener;
}

SocketListener::~SocketListener() {
  // Its socket goes while the name is still locked.
  monitor_.reset();
  if (thread_.joinable()) {
    char stop = 0;
    while (::write(wake_[1], &stop, 1) < 0 && errno == EINTR) {
    }
    thread_.join();
  }
  if (listenFd_ >= 0) {
    ::close(listenFd_);
    // Still under the name lock: nobody else can have put a socket of theirs here. A socket
    // handed over by a service manager stays: it is the manager's, and serves the next start.
    if (!adopted_) ::unlink(socketPath_.c_str());
  }
  for (int fd : wake_) {
    if (fd >= 0) ::close(fd);
  }
  for (int fd : tlsFds_) ::close(fd);
  if (lockFd_ >= 0) ::close(lockFd_);
}

void SocketListener::AcceptLoop() {
  bool starved = false;  // reported: no client could be accepted since
  bool pause = false;
  std::vector<pollfd> watch = {{listenFd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
  for (int fd : tlsFds_) watch.push_back({fd, POLLIN, 0});
  for (;;) {
    if (pause) {
      // Out of descriptors, the pending client stays queued and the sockets stay readable: the
      // next try waits a little, watching only for the listener's end, instead of spinning.
      pause = false;
      pollfd end{wake_[0], POLLIN, 0};
      if (::poll(&end, 1, kStarvedPauseMs) > 0) return;
    }
    for (pollfd& one : watch) one.revents = 0;
    int ready = ::poll(watch.data(), watch.size(), -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready >= 0 && watch[1].revents != 0) return;  // the listener is being destroyed
    if (ready < 0) return Broke(std::string("waiting for clients failed: ") + std::strerror(errno));
    if ((watch[0].revents & (POLLERR | POLLNVAL)) != 0) return Broke("its socket failed");
    // A TLS port takes its clients alongside the local socket's.
    std::size_t remote = 2;
    while (remote < watch.size() && watch[remote].revents == 0) ++remote;
    if (remote < watch.size() && (watch[remote].revents & (POLLERR | POLLNVAL)) != 0) {
      return Broke("its TLS port " + tlsAddresses_[remote - 2] + " failed");
    }
    sockaddr_storage from{};
    socklen_t fromLength = sizeof from;
    int fd = remote < watch.size()
                 ? ::accept4(watch[remote].fd, reinterpret_cast<sockaddr*>(&from), &fromLength, SOCK_CLOEXEC)
                 : ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      starved = false;
      std::shared_ptr<Door> door;
      if (remote < watch.size()) {
        const std::string address = TcpEndpoint::Describe(reinterpret_cast<const sockaddr*>(&from), fromLength);
        door = std::make_shared<TlsDoor>(fd, address, tls_, remoteUsers_, remoteLanes_);
      } else {
        door = std::make_shared<LocalDoor>(fd, users_, lanes_);
      }
      AdmissionPath::Admit(std::move(door), AdmissionPath::Entry{name_, owner_, settings_, tap_});
      continue;
    }
    switch (errno) {
      case EINTR:
      case EAGAIN:
      case ECONNABORTED:
      case EPROTO:
        continue;
      case EMFILE:
      case ENFILE:
      case ENOBUFS:
      case ENOMEM:
        if (!starved) {
          IPC2_REPORT_FATAL(kAcceptFunction, "The server %s cannot accept a client: %s", name_.c_str(),
                            std::strerror(errno));
        }
        starved = true;
        pause = true;
        continue;
      default:
        return Broke(std::strerror(errno));
    }
  }
}

void SocketListener::Broke(const std::string& why) {
  std::string problem = "The server " + name_ + " accepts no more clients: " + why;
  IPC2_REPORT_FATAL(kAcceptFunction, "%s", problem.c_str());
  // A supervisor asks the registering process; a registration nobody can reach is not working.
  ServerRegistry::Instance().Broken(name_, owner_, std::move(problem));
}

}  // namespace zam::proglibs::ipc2
