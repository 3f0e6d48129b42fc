#include "SocketDialer.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "CallEngine.h"
#include "Hello.h"
#include "Report.h"
#include "RuntimeDirectory.h"
#include "ShmFrameChannel.h"
#include "ShmNegotiation.h"
#include "SocketConnection.h"
#include "SocketFrameChannel.h"
#include "TcpEndpoint.h"
#include "TlsContext.h"
#include "TlsStreamIo.h"
#include "TransportSettings.h"
#include "ipc2/ConnectFailure.h"
#include "ipc2/MalformedMessage.h"

namespace zam::proglibs::ipc2 {

namespace {

constexpr char kFunction[] = "zam::proglibs::ipc2::SocketDialer::Dial";

using Kind = ConnectFailure::Kind;

// Keeps why the connection failed, and reports it.
void Failed(ConnectFailure& failure, Kind kind, std::string reason) {
  failure = {kind, std::move(reason)};
  IPC2_REPORT_FATAL(kFunction, "%s", failure.reason.c_str());
}

std::string DidNotAnswer(const std::string& name, int timeoutMs) {
  return "The server " + name + " did not answer within " + std::to_string(timeoutMs) + " ms";
}

// A connected socket, or -1: quietly when nobody listens there, reported otherwise.
int Connect(const std::string& name, const std::string& path, int timeoutMs, ConnectFailure& failure) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    Failed(failure, Kind::LocalFailure, "The socket path " + path + " of the server " + name + " is too long");
    return -1;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    Failed(failure, Kind::LocalFailure,
           "No socket for a connection to the server " + name + ": " + std::strerror(errno));
    return -1;
  }
  // A server whose backlog is full makes connect wait; the send timeout bounds that wait.
  timeval limit{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  int result = 0;
  do {
    result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (result != 0 && errno == EINTR);
  if (result == 0) return fd;
  int error = errno;
  ::close(fd);
  switch (error) {
    case ENOENT:
    case ECONNREFUSED:
    case ENOTDIR:
      failure = {Kind::NoServer, "No server listens at " + path, path};
      break;
    case EAGAIN:
    case ETIMEDOUT:
      Failed(failure, Kind::NoAnswer, DidNotAnswer(name, timeoutMs));
      break;
    case EACCES:
    case EPERM:
      Failed(failure, Kind::Refused,
             "Cannot connect to the server " + name + " at " + path + ": " + std::strerror(error));
      break;
    default:
      Failed(failure, Kind::LocalFailure,
             "Cannot connect to the server " + name + " at " + path + ": " + std::strerror(error));
      break;
  }
  return -1;
}

// A TLS session with the server at address (tls://HOST:PORT), its certificate checked against
// the authority and HOST, or empty: quietly when nobody listens there, reported otherwise. It
// never moves into shared memory: the server is on another host.
std::unique_ptr<FrameChannel> ConnectTls(const std::string& name, const std::string& address,
                                         const TransportSettings& settings, int timeoutMs, ConnectFailure& failure,
                                         ShmFrameChannel*&) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  TcpEndpoint endpoint;
  std::string problem;
  if (!TcpEndpoint::Parse(address, endpoint, problem)) {
    Failed(failure, Kind::LocalFailure, "No connection to the server " + name + ": " + problem);
    return nullptr;
  }
  std::shared_ptr<TlsContext> tls = TlsContext::Make(TlsContext::Side::Client, settings, problem);
  if (!tls) {
    Failed(failure, Kind::LocalFailure, "No connection to the server " + name + " at " + address + ": " + problem);
    return nullptr;
  }
  bool refused = false;
  bool timedOut = false;
  int fd = endpoint.Connect(deadline, refused, timedOut, problem);
  if (fd < 0) {
    if (refused) {
      failure = {Kind::NoServer, "No server listens at " + address, address};
    } else if (timedOut) {
      Failed(failure, Kind::NoAnswer, DidNotAnswer(name, timeoutMs));
    } else {
      Failed(failure, Kind::LocalFailure, "Cannot connect to the server " + name + " at " + address + ": " + problem);
    }
    return nullptr;
  }
  std::unique_ptr<SocketFrameChannel> channel;
  TlsStreamIo* session = nullptr;
  try {
    auto made = std::make_unique<TlsStreamIo>(fd, tls, endpoint.host);
    session = made.get();
    channel = std::make_unique<SocketFrameChannel>(fd, std::move(made), SocketFrameChannel::Options::Of(settings));
  } catch (const std::bad_alloc&) {
    if (!channel) ::close(fd);
    Failed(failure, Kind::LocalFailure, "No memory for a connection to the server " + name);
    return nullptr;
  }
  problem = session->Handshake(deadline, timedOut);
  if (timedOut) {
    Failed(failure, Kind::NoAnswer, DidNotAnswer(name, timeoutMs));
    return nullptr;
  }
  if (!problem.empty()) {
    Failed(failure, Kind::Refused, "No TLS session with the server " + name + " at " + address + ": " + problem);
    return nullptr;
  }
  channel->SetPeer(CallerIdentity{static_cast<uid_t>(-1), static_cast<gid_t>(-1), 0, session->PeerSubject()});
  return channel;
}

// The frames of a socket of this machine, or empty: quietly when nobody listens there, reported
// otherwise. With IPC2_SHM auto the channel is also shared, to be offered shared memory.
std::unique_ptr<FrameChannel> ConnectLocal(const std::string& name, const std::string& path,
                                           const TransportSettings& settings, int timeoutMs, ConnectFailure& failure,
                                           ShmFrameChannel*& shared) {
  int fd = Connect(name, path, timeoutMs, failure);
  if (fd < 0) return nullptr;
  try {
    if (!settings.sharedMemory) {
      return std::make_unique<SocketFrameChannel>(fd, SocketFrameChannel::Options::Of(settings));
    }
    auto offering = std::make_unique<ShmFrameChannel>(fd, ShmFrameChannel::Options::Of(settings));
    shared = offering.get();
    return offering;
  } catch (const std::bad_alloc&) {
    ::close(fd);
    Failed(failure, Kind::LocalFailure, "No memory for a connection to the server " + name);
    return nullptr;
  }
}

std::string TextOf(const Frame& frame) {
  return std::string(reinterpret_cast<const char*>(frame.payload->Data()), frame.payload->Size());
}

}  // namespace

int SocketDialer::HelloTimeoutMs(const TransportSettings& settings) {
  if (settings.callTimeoutMs > 0) return std::min(settings.connectTimeoutMs, settings.callTimeoutMs);
  return settings.connectTimeoutMs;
}

std::shared_ptr<ConnectionHandler> SocketDialer::Dial(const std::string& name, const std::string& address,
                                                      const std::vector<std::string>& modules,
                                                      const std::string& checksum, const TransportSettings& settings,
                                                      ConnectFailure& failure) {
  std::string path = address;
  if (path.empty() && !settings.connect.empty()) path = settings.connect;
  if (path.empty()) {
    RuntimeDirectory directory = RuntimeDirectory::Of(settings);
    std::string problem;
    // The socket's path first: the folder's check may need to know who owns it.
    if (!directory.SocketPath(name, path, problem)) {
      Failed(failure, Kind::LocalFailure, "No connection to the server " + name + ": " + problem);
      return nullptr;
    }
    if (!directory.CheckForClient(path, problem)) {
      if (problem.empty()) {
        failure = {Kind::NoServer, "No runtime folder " + directory.Path() + " holds a socket of the server " + name,
                   path};
      } else {
        Failed(failure, Kind::LocalFailure,
               "The runtime folder " + directory.Path() + " is refused (" + problem + "); no connection to the server " +
                   name);
      }
      return nullptr;
    }
  }
  Hello mine{checksum, modules, "", ShmNegotiation::Offer(settings)};
  std::shared_ptr<ByteStream> payload = mine.Encode();
  if (payload->Size() > Hello::kMostSize) {
    Failed(failure, Kind::LocalFailure,
           "No connection to the server " + name + ": the hello of this client would have " +
               std::to_string(payload->Size()) + " bytes, more than the " + std::to_string(Hello::kMostSize) +
               " a hello may have");
    return nullptr;
  }
  Frame frame;
  ShmNegotiation::Offering shared;
  shared.ringLog = mine.sharedRing;
  std::shared_ptr<CallEngine> lane =
      Greet(name, path, settings, FrameKind::Hello, *payload, true, frame, failure, shared);
  if (!lane) return nullptr;
  if (frame.header.kind == FrameKind::Error) {
    Failed(failure, Kind::Refused, "The server " + name + " refused the connection: " + TextOf(frame));
    return nullptr;
  }
  Hello theirs;
  try {
    theirs = Hello::Decode(frame);
  } catch (const MalformedMessage& malformed) {
    Failed(failure, Kind::Refused, "The server " + name + " does not speak this protocol: " + malformed.what());
    return nullptr;
  }
  if (std::optional<std::string> missing = Hello::Missing(modules, theirs.modules)) {
    Failed(failure, Kind::Refused, "The server " + name + " does not carry the module " + *missing);
    return nullptr;
  }
  if (!checksum.empty() && !theirs.checksum.empty() && checksum != theirs.checksum) {
    Failed(failure, Kind::Refused,
           "The server " + name + " has the protocol checksum " + theirs.checksum + ", this client " + checksum);
    return nullptr;
  }
  std::string problem;
  if (!ShmNegotiation::Give(shared, theirs.sharedRing, problem)) {
    Failed(failure, Kind::Refused, "The server " + name + " broke the connection: " + problem);
    return nullptr;
  }
  // A server that gives a key takes further sockets of this client into the connection.
  unsigned int lanes = theirs.key.empty() ? 1 : settings.lanes;
  auto connection = std::make_shared<SocketConnection>(false, std::move(theirs.modules), lane,
                                                       std::weak_ptr<IReceiver>(), lanes, settings.objectLimit);
  if (lanes > 1) {
    connection->SetLaneOpener([name, path, settings, key = theirs.key](const std::shared_ptr<SocketConnection>& end) {
      return JoinLane(name, path, settings, key, end);
    });
  }
  if (shared.channel != nullptr && shared.channel->InSharedMemory()) connection->CallOnFirstLane();
  lane->Attach(connection, nullptr);
  // The first call is the module's handshake, still part of connecting: a server that stops
  // between its hello and its answer must not hold the client longer than its hello could.
  connection->BoundFirstCall(HelloTimeoutMs(settings));
  if (!lane->Start(nullptr)) {
    // The engine reported it; without a thread of its own nothing would read the connection.
    failure = {Kind::LocalFailure, "No thread could be started for the connection to the server " + name};
    return nullptr;
  }
  return connection;
}

std::shared_ptr<CallEngine> SocketDialer::JoinLane(const std::string& name, const std::string& path,
                                                   const TransportSettings& settings, const std::string& key,
                                                   const std::shared_ptr<SocketConnection>& connection) {
  const unsigned char offered = ShmNegotiation::Offer(settings);
  ByteStream join(static_cast<unsigned int>(key.size() + (offered != 0 ? 1 : 0)));
  join.Write(key.data(), static_cast<unsigned int>(key.size()));
  if (offered != 0) join.Write(&offered, 1);
  Frame frame;
  ConnectFailure failure;
  ShmNegotiation::Offering shared;
  shared.ringLog = offered;
  std::shared_ptr<CallEngine> lane =
      Greet(name, path, settings, FrameKind::Join, join, false, frame, failure, shared);
  if (!lane) return nullptr;
  if (frame.header.kind != FrameKind::Hello) {
    // The connection goes on with the lanes it has; it asks no more (SocketConnection).
    IPC2_REPORT_FATAL(kFunction, "The server %s refused another socket for a connection: %s", name.c_str(),
                      TextOf(frame).c_str());
    return nullptr;
  }
  std::string problem;
  unsigned char accepted = 0;
  try {
    accepted = Hello::Decode(frame).sharedRing;
  } catch (const MalformedMessage& malformed) {
    problem = malformed.what();
  }
  if (!problem.empty() || !ShmNegotiation::Give(shared, accepted, problem)) {
    IPC2_REPORT_FATAL(kFunction, "The server %s broke another socket for a connection: %s", name.c_str(),
                      problem.c_str());
    return nullptr;
  }
  lane->Attach(connection, nullptr);
  if (!lane->Start(nullptr)) return nullptr;
  return lane;
}

std::shared_ptr<CallEngine> SocketDialer::Greet(const std::string& name, const std::string& path,
                                                const TransportSettings& settings, FrameKind kind,
                                                const ByteStream& payload, bool idleWatch, Frame& answer,
                                                ConnectFailure& failure, ShmNegotiation::Offering& shared) {
  const int timeoutMs = HelloTimeoutMs(settings);
  // The transport's own step: a connected socket's frames, with a TLS session when the address
  // asks for one. From here on every transport's socket is greeted alike.
  auto connect = TcpEndpoint::IsTls(path) ? ConnectTls : ConnectLocal;
  std::unique_ptr<FrameChannel> frames = connect(name, path, settings, timeoutMs, failure, shared.channel);
  if (!frames) return nullptr;
  CallEngine::Options options = CallEngine::Options::Of(settings, "the server " + name + " (" + path + ")");
  options.idleWatch = idleWatch;
  std::shared_ptr<CallEngine> lane;
  try {
    lane = std::make_shared<CallEngine>(std::move(frames), std::move(options));
  } catch (const std::bad_alloc&) {
    Failed(failure, Kind::LocalFailure, "No memory for a connection to the server " + name);
    return nullptr;
  }
  FrameHeader header;
  header.kind = kind;
  header.length = payload.Size();
  // A server that refuses may close before this frame is through; what it sent first still
  // waits to be read, so a failed write is not the end yet.
  FrameChannel& channel = lane->Channel();
  channel.Write(header, payload.Data(), payload.Size(), FrameChannel::WriteMode::Wait);
  // The memory a lane moves into is made while the server answers, not after.
  ShmNegotiation::Prepare(shared);

  // Nothing larger than a hello may come before the hello.
  auto deadline = CallEngine::Clock::now() + std::chrono::milliseconds(timeoutMs);
  switch (Hello::ReadFirst(channel, answer, deadline)) {
    case FrameChannel::ReadStatus::Frame:
      return lane;
    case FrameChannel::ReadStatus::TimedOut:
      Failed(failure, Kind::NoAnswer, DidNotAnswer(name, timeoutMs));
      return nullptr;
    case FrameChannel::ReadStatus::Failed:
      Failed(failure, Kind::Refused, "The server " + name + " broke the connection: " + channel.ReadProblem());
      return nullptr;
    default:
      // Accepted, then closed unanswered: a server on its way out, or one that could not take
      // the client on (no thread for it). Not "no server": something was there.
      failure = {Kind::Refused, "The server " + name + " closed the connection before its hello"};
      return nullptr;
  }
}

}  // namespace zam::proglibs::ipc2
