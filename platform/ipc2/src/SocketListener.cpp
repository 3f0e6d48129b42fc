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

#include "FrameWriter.h"
#include "Hello.h"
#include "LaneTable.h"
#include "PeerCredentials.h"
#include "Report.h"
#include "RuntimeDirectory.h"
#include "ServerRegistry.h"
#include "SocketChannel.h"
#include "SocketConnection.h"
#include "ipc2/IStub.h"
#include "ipc2/MalformedMessage.h"

namespace zam::proglibs::ipc2 {

namespace {

constexpr char kStartFunction[] = "zam::proglibs::ipc2::SocketListener::Start";
constexpr char kAcceptFunction[] = "zam::proglibs::ipc2::SocketListener::AcceptLoop";
constexpr char kAdmitFunction[] = "zam::proglibs::ipc2::SocketListener::Admit";

// What the greeting of one accepted socket needs.
struct Admission {
  int timeoutMs = 0;
  unsigned int lanes = 1;
  uid_t uid = 0;
  pid_t pid = 0;
  std::shared_ptr<LaneTable> table;
  std::shared_ptr<UserConnections::Slot> slot;  // the user's place, until the socket is a connection or a lane
};

bool SendHello(SocketChannel& channel, const ServerRegistry::Registration& registration, const std::string& key) {
  Hello hello{registration.checksum, registration.modules, key};
  std::shared_ptr<ByteStream> payload = hello.Encode();
  FrameHeader header;
  header.kind = FrameKind::Hello;
  header.length = payload->Size();
  return channel.Write(header, payload->Data(), payload->Size());
}

// A socket that joins an open connection of the same process as one more lane. It keeps the
// place in the user's connections that it took at accept: a lane costs what a connection does.
bool JoinLane(SocketChannel& channel, const Frame& frame, const ServerRegistry::Registration& registration,
              Admission& admission) {
  if (frame.payload->Size() != Hello::kKeySize) {
    channel.Fail("it does not speak this protocol: a join of " + std::to_string(frame.payload->Size()) + " bytes");
    return false;
  }
  std::string key(reinterpret_cast<const char*>(frame.payload->Data()), Hello::kKeySize);
  std::string refusal;
  std::shared_ptr<SocketConnection> connection = admission.table->Find(key, admission.uid, admission.pid, refusal);
  if (connection && connection->Lanes() >= admission.lanes) {
    refusal = "its connection has the most sockets it may have (IPC2_LANES)";
    connection.reset();
  }
  if (!connection) {
    channel.Report(refusal);
    FrameHeader header;
    header.kind = FrameKind::Error;
    header.length = static_cast<std::uint32_t>(refusal.size());
    channel.Write(header, reinterpret_cast<const unsigned char*>(refusal.data()), refusal.size());
    return false;
  }
  // The hello goes first, before the lane is there for calls to the client: it must be the
  // first frame the client reads on this socket.
  channel.Attach(connection, connection);
  if (!SendHello(channel, registration, "")) return false;
  return connection->AddLane(channel.shared_from_this(), std::move(admission.slot));
}

// The server's half of the hellos, on the connection's first thread: the client's hello must
// come within the connect timeout and ask only for modules that the server carries. Or the
// socket joins a connection as a lane.
bool Greet(SocketChannel& channel, const ServerRegistry::Registration& registration, Admission& admission) {
  const int timeoutMs = admission.timeoutMs;
  auto deadline = SocketChannel::Clock::now() + std::chrono::milliseconds(timeoutMs);
  Frame frame;
  switch (channel.Reader().Next(frame, FrameReader::Mode::Block, &deadline)) {
    case FrameReader::Status::Frame:
      break;
    case FrameReader::Status::TimedOut:
      channel.Fail("it sent no hello within " + std::to_string(timeoutMs) + " ms");
      return false;
    case FrameReader::Status::Failed:
      channel.Fail(channel.Reader().Problem());
      return false;
    default:
      return false;
  }
  if (frame.header.kind == FrameKind::Join) return JoinLane(channel, frame, registration, admission);
  Hello theirs;
  try {
    theirs = Hello::Decode(frame);
  } catch (const MalformedMessage& failure) {
    channel.Fail(std::string("it does not speak this protocol: ") + failure.what());
    return false;
  }
  std::string refusal;
  if (std::optional<std::string> missing = Hello::Missing(theirs.modules, registration.modules)) {
    refusal = "it asks for the module " + *missing + ", which this server does not carry";
  }
  if (refusal.empty() && !theirs.checksum.empty() && !registration.checksum.empty() &&
      theirs.checksum != registration.checksum) {
    refusal = "it has the protocol checksum " + theirs.checksum + ", this server " + registration.checksum;
  }
  if (!refusal.empty()) {
    // The client learns from the hello what is carried here, and tells its own side why. The
    // report comes first: once the client has the hello it may ask about it.
    channel.Report(refusal);
    SendHello(channel, registration, "");
    return false;
  }
  // The factory may refer to its connector; one that is being destroyed serves nobody.
  std::shared_ptr<Connector> owner = registration.owner.lock();
  bool owned = registration.owner.owner_before(std::weak_ptr<Connector>()) ||
               std::weak_ptr<Connector>().owner_before(registration.owner);
  if (owned && !owner) return false;
  auto connection = std::make_shared<SocketConnection>(true, registration.modules, channel.shared_from_this(),
                                                       registration.owner, admission.lanes);
  connection->HoldUserSlot(std::move(admission.slot));
  channel.Attach(connection, connection);
  std::shared_ptr<IStub> root;
  try {
    root = registration.factory(0, connection);
  } catch (const std::exception& failure) {
    channel.Fail(std::string("the root stub could not be made: ") + failure.what());
    return false;
  }
  // No root stub: the registration serves nobody, as in process.
  if (!root) return false;
  connection->InstallRootStub(std::move(root), registration.implementation, registration.typeName);
  std::string key;
  if (admission.lanes > 1) {
    try {
      key = admission.table->Add(connection, admission.uid, admission.pid);
    } catch (const std::exception&) {
      // Without a key the client keeps to one socket.
    }
  }
  if (!SendHello(channel, registration, key)) return false;
  if (owner) {
    connection->Announced();
    owner->ClientConnected(connection);
  }
  return true;
}

// Tells a client that is not let in why, in the one frame it reads before the hello, and closes.
void Refuse(int fd, const std::string& text) {
  FrameHeader header;
  header.kind = FrameKind::Error;
  header.length = static_cast<std::uint32_t>(text.size());
  FrameWriter(fd).Write(header, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  ::close(fd);
}

}  // namespace

SocketListener::SocketListener(std::string name, const Connector* owner, const TransportSettings& settings)
    : name_(std::move(name)),
      owner_(owner),
      settings_(settings),
      users_(std::make_shared<UserConnections>(settings.connectionsPerUser)),
      lanes_(std::make_shared<LaneTable>()) {}

std::unique_ptr<SocketListener> SocketListener::Start(const std::string& name, const Connector* owner,
                                                      const TransportSettings& settings) {
  RuntimeDirectory directory = RuntimeDirectory::Of(settings);
  std::string problem;
  if (!directory.Prepare(problem)) {
    IPC2_REPORT_FATAL(kStartFunction, "The runtime folder %s is refused (%s); the server %s is not registered",
                      directory.Path().c_str(), problem.c_str(), name.c_str());
    return nullptr;
  }
  std::unique_ptr<SocketListener> listener(new SocketListener(name, owner, settings));
  if (!directory.SocketPath(name, listener->socketPath_, problem)) {
    IPC2_REPORT_FATAL(kStartFunction, "The server %s is not registered: %s", name.c_str(), problem.c_str());
    return nullptr;
  }
  const std::string& path = listener->socketPath_;
  std::string lockPath = directory.LockPath(name);
  int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lockFd < 0) {
    IPC2_REPORT_FATAL(kStartFunction, "The server %s is not registered: its name lock %s cannot be opened: %s",
                      name.c_str(), lockPath.c_str(), std::strerror(errno));
    return nullptr;
  }
  listener->lockFd_ = lockFd;
  if (::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
    IPC2_REPORT_FATAL(kStartFunction, "A server is already listening under the name %s (%s); this one is not registered",
                      name.c_str(), path.c_str());
    return nullptr;
  }
  // The name is ours now: a socket still there was left by a server that died.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    IPC2_REPORT_FATAL(kStartFunction, "The server %s is not registered: the stale socket %s cannot be removed: %s",
                      name.c_str(), path.c_str(), std::strerror(errno));
    return nullptr;
  }
  listener->listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  // The socket's rights are set right after bind; until then the folder's 0700 keeps others out.
  if (listener->listenFd_ < 0 ||
      ::bind(listener->listenFd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::chmod(path.c_str(), 0600) != 0 || ::listen(listener->listenFd_, SOMAXCONN) != 0 ||
      ::pipe2(listener->wake_, O_CLOEXEC) != 0) {
    IPC2_REPORT_FATAL(kStartFunction, "The server %s is not registered: it cannot listen on %s: %s", name.c_str(),
                      path.c_str(), std::strerror(errno));
    return nullptr;
  }
  try {
    listener->thread_ = std::thread([raw = listener.get()] { raw->AcceptLoop(); });
  } catch (const std::system_error& failure) {
    IPC2_REPORT_FATAL(kStartFunction, "The server %s is not registered: no thread to accept clients: %s",
                      name.c_str(), failure.what());
    return nullptr;
  }
  return listener;
}

SocketListener::~SocketListener() {
  if (thread_.joinable()) {
    char stop = 0;
    while (::write(wake_[1], &stop, 1) < 0 && errno == EINTR) {
    }
    thread_.join();
  }
  if (listenFd_ >= 0) {
    ::close(listenFd_);
    // Still under the name lock: nobody else can have put a socket of theirs here.
    ::unlink(socketPath_.c_str());
  }
  for (int fd : wake_) {
    if (fd >= 0) ::close(fd);
  }
  if (lockFd_ >= 0) ::close(lockFd_);
}

void SocketListener::AcceptLoop() {
  bool starved = false;
  for (;;) {
    pollfd watch[2] = {{listenFd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    // Out of descriptors, the pending client stays queued and the socket stays readable: wait a
    // little instead of spinning on it.
    int ready = ::poll(watch, 2, starved ? 100 : -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || watch[1].revents != 0) return;
    if (ready == 0) {
      starved = false;
      continue;
    }
    if ((watch[0].revents & (POLLERR | POLLNVAL)) != 0) {
      IPC2_REPORT_FATAL(kAcceptFunction, "The socket of the server %s failed; it accepts no more clients",
                        name_.c_str());
      return;
    }
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      Admit(fd);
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
        continue;
      default:
        IPC2_REPORT_FATAL(kAcceptFunction, "The server %s accepts no more clients: %s", name_.c_str(),
                          std::strerror(errno));
        return;
    }
  }
}

void SocketListener::Admit(int fd) {
  std::optional<PeerCredentials> peer = PeerCredentials::Of(fd);
  if (!peer) {
    ::close(fd);
    return;
  }
  if (!peer->MayConnect(::geteuid(), settings_.allowedGroup)) {
    std::string allowed = "user " + std::to_string(::geteuid()) + ", root";
    if (settings_.allowedGroup) allowed += " and the group " + std::to_string(*settings_.allowedGroup);
    IPC2_REPORT_FATAL(kAdmitFunction, "The server %s refused a connection from %s: only %s may connect",
                      name_.c_str(), peer->Describe().c_str(), allowed.c_str());
    Refuse(fd, "user " + std::to_string(peer->uid) + " may not connect to this server");
    return;
  }
  bool firstRefusal = false;
  std::unique_ptr<UserConnections::Slot> slot = users_->Admit(peer->uid, firstRefusal);
  if (!slot) {
    if (firstRefusal) {
      IPC2_REPORT_FATAL(kAdmitFunction,
                        "The server %s refused a connection from %s: that user already has %u connections "
                        "(IPC2_CONNECTIONS_PER_USER)",
                        name_.c_str(), peer->Describe().c_str(), users_->Limit());
    }
    Refuse(fd, "user " + std::to_string(peer->uid) + " has too many connections to this server");
    return;
  }
  std::optional<ServerRegistry::Registration> registration = ServerRegistry::Instance().Find(name_);
  if (!registration || registration->ownerAddress != owner_) {
    ::close(fd);
    return;
  }
  SocketChannel::Options options =
      SocketChannel::Options::Of(settings_, "the client " + peer->Describe() + " of the server " + name_);
  auto channel = std::make_shared<SocketChannel>(fd, std::move(options));
  Admission admission;
  admission.timeoutMs = settings_.connectTimeoutMs;
  admission.lanes = settings_.lanes;
  admission.uid = peer->uid;
  admission.pid = peer->pid;
  admission.table = lanes_;
  admission.slot = std::move(slot);
  SocketChannel* raw = channel.get();
  channel->Start([raw, registration = std::move(*registration), admission = std::move(admission)]() mutable {
    return Greet(*raw, registration, admission);
  });
}

}  // namespace zam::proglibs::ipc2
