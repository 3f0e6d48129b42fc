/*
 * Opens a client's sockets to a server and settles whether the two ends fit. Dial finds the path,
 * lets Greet connect, send one frame and read one answer, then judges that answer before it builds
 * the connection. When the server's hello carries a key, the connection also gets an opener that
 * runs JoinLane later, which presents the key through the same Greet to add a socket. A channel is
 * started only after its answer is accepted; one dropped earlier closes its socket with its last
 * owner.
 */
#include "SocketDialer.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "FrameWriter.h"
#include "Hello.h"
#include "Report.h"
#include "RuntimeDirectory.h"
#include "SocketChannel.h"
#include "SocketConnection.h"
#include "TransportSettings.h"
#include "ipc2/MalformedMessage.h"

namespace zam::proglibs::ipc2 {

namespace {

// Reports from Connect, JoinLane and Greet carry this name too.
constexpr char kFunction[] = "zam::proglibs::ipc2::SocketDialer::Dial";

// A connected socket, or -1: quietly when nobody listens there, reported otherwise.
int Connect(const std::string& name, const std::string& path, int timeoutMs) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A path exactly as long as sun_path is refused as well, since the copy below needs one more
  // byte for the terminating zero.
  if (path.size() >= sizeof address.sun_path) {
    IPC2_REPORT_FATAL(kFunction, "The socket path %s of the server %s is too long", path.c_str(), name.c_str());
    return -1;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  // SOCK_CLOEXEC keeps the socket from leaking into programs this process executes.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    IPC2_REPORT_FATAL(kFunction, "No socket for a connection to the server %s: %s", name.c_str(), std::strerror(errno));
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
  // Saved first, because close may overwrite errno.
  int error = errno;
  ::close(fd);
  // These three mean that no server is there: no such path, a socket nobody listens on, or a path
  // component that is no folder. Anything else, a timed-out connect included, is reported.
  if (error != ENOENT && error != ECONNREFUSED && error != ENOTDIR) {
    IPC2_REPORT_FATAL(kFunction, "Cannot connect to the server %s at %s: %s", name.c_str(), path.c_str(),
                      std::strerror(error));
  }
  return -1;
}

}  // namespace

std::shared_ptr<ConnectionHandler> SocketDialer::Dial(const std::string& name, const std::string& address,
                                                      const std::vector<std::string>& modules,
                                                      const std::string& checksum, const TransportSettings& settings) {
  std::string path = address;
  if (path.empty()) {
    RuntimeDirectory directory = RuntimeDirectory::Of(settings);
    std::string problem;
    // An empty problem means the folder does not exist, which counts as no server listening and so
    // stays quiet.
    if (!directory.Check(problem)) {
      if (!problem.empty()) {
        IPC2_REPORT_FATAL(kFunction, "The runtime folder %s is refused (%s); no connection to the server %s",
                          directory.Path().c_str(), problem.c_str(), name.c_str());
      }
      return nullptr;
    }
    if (!directory.SocketPath(name, path, problem)) {
      IPC2_REPORT_FATAL(kFunction, "No connection to the server %s: %s", name.c_str(), problem.c_str());
      return nullptr;
    }
  }
  Hello mine{checksum, modules, ""};
  std::shared_ptr<ByteStream> payload = mine.Encode();
  Frame frame;
  std::shared_ptr<SocketChannel> channel = Greet(name, path, settings, FrameKind::Hello, *payload, frame);
  if (!channel) return nullptr;
  if (frame.header.kind == FrameKind::Error) {
    // The payload carries its own length, so the text is built from pointer and size, not read up
    // to a zero.
    std::string text(reinterpret_cast<const char*>(frame.payload->Data()), frame.payload->Size());
    IPC2_REPORT_FATAL(kFunction, "The server %s refused the connection: %s", name.c_str(), text.c_str());
    return nullptr;
  }
  Hello theirs;
  try {
    theirs = Hello::Decode(frame);
  } catch (const MalformedMessage& failure) {
    IPC2_REPORT_FATAL(kFunction, "The server %s does not speak this protocol: %s", name.c_str(), failure.what());
    return nullptr;
  }
  if (std::optional<std::string> missing = Hello::Missing(modules, theirs.modules)) {
    IPC2_REPORT_FATAL(kFunction, "The server %s does not carry the module %s", name.c_str(), missing->c_str());
    return nullptr;
  }
  // Checksums are compared only when both ends give one: "a1" against none passes, "a1" against
  // "b2" is refused.
  if (!checksum.empty() && !theirs.checksum.empty() && checksum != theirs.checksum) {
    IPC2_REPORT_FATAL(kFunction, "The server %s has the protocol checksum %s, this client %s", name.c_str(),
                      theirs.checksum.c_str(), checksum.c_str());
    return nullptr;
  }
  // A server that gives a key takes further sockets of this client into the connection.
  unsigned int lanes = theirs.key.empty() ? 1 : settings.lanes;
  // The count includes the socket already open, so 4 allows three more. The owner is empty because
  // a client end has no connector to tell when it ends.
  auto connection = std::make_shared<SocketConnection>(false, std::move(theirs.modules), channel,
                                                       std::weak_ptr<Connector>(), lanes);
  if (lanes > 1) {
    // The opener runs long after Dial has returned, on a calling thread that found every lane
    // busy, so it captures copies. The connection comes in as an argument: capturing its shared
    // pointer would make it own itself and never go away.
    connection->SetLaneOpener([name, path, settings, key = theirs.key](const std::shared_ptr<SocketConnection>& end) {
      return JoinLane(name, path, settings, key, end);
    });
  }
  // Must precede Start, after which the channel's threads read this link. Without a keepAlive the
  // channel refers to the connection weakly, so it closes when its users let go.
  channel->Attach(connection, nullptr);
  channel->Start(nullptr);
  return connection;
}

std::shared_ptr<SocketChannel> SocketDialer::JoinLane(const std::string& name, const std::string& path,
                                                      const TransportSettings& settings, const std::string& key,
                                                      const std::shared_ptr<SocketConnection>& connection) {
  ByteStream join(static_cast<unsigned int>(key.size()));
  join.Write(key.data(), static_cast<unsigned int>(key.size()));
  Frame frame;
  std::shared_ptr<SocketChannel> channel = Greet(name, path, settings, FrameKind::Join, join, frame);
  if (!channel) return nullptr;
  // The hello's content is not decoded here, as Dial has already settled modules and checksum for
  // this connection.
  if (frame.header.kind != FrameKind::Hello) {
    std::string text(reinterpret_cast<const char*>(frame.payload->Data()), frame.payload->Size());
    IPC2_REPORT_FATAL(kFunction, "The server %s refused another socket for a connection: %s", name.c_str(),
                      text.c_str());
    return nullptr;
  }
  // All lanes share one connection, so the loss of this socket ends the others too. The lane runs
  // before LaneForCall adds it; if AddLane then refuses it, LaneForCall closes it.
  channel->Attach(connection, nullptr);
  channel->Start(nullptr);
  return channel;
}

std::shared_ptr<SocketChannel> SocketDialer::Greet(const std::string& name, const std::string& path,
                                                   const TransportSettings& settings, FrameKind kind,
                                                   const ByteStream& payload, Frame& answer) {
  int fd = Connect(name, path, settings.connectTimeoutMs);
  if (fd < 0) return nullptr;
  SocketChannel::Options options = SocketChannel::Options::Of(settings, "the server " + name + " (" + path + ")");
  // The channel owns fd from here on, so the early returns below need no close.
  auto channel = std::make_shared<SocketChannel>(fd, std::move(options));
  FrameHeader header;
  header.kind = kind;
  header.length = payload.Size();
  // A server that refuses may close before this frame is through; what it sent first still
  // waits to be read, so a failed write is not the end yet.
  FrameWriter(fd).Write(header, payload.Data(), payload.Size());

  // The answer gets a limit of its own, counted from after the connect and the write: with 2000
  // ms, a slow connect does not shorten the 2 seconds the server has to reply.
  auto deadline = SocketChannel::Clock::now() + std::chrono::milliseconds(settings.connectTimeoutMs);
  // Reading directly is allowed only because the channel has not started and no other thread can
  // hold the reader role.
  switch (channel->Reader().Next(answer, FrameReader::Mode::Block, &deadline)) {
    // Any kind of frame counts as success here, a refusal included; the caller must check the
    // kind.
    case FrameReader::Status::Frame:
      return channel;
    case FrameReader::Status::TimedOut:
      IPC2_REPORT_FATAL(kFunction, "The server %s did not answer within %d ms", name.c_str(), settings.connectTimeoutMs);
      return nullptr;
    case FrameReader::Status::Failed:
      IPC2_REPORT_FATAL(kFunction, "The server %s broke the connection: %s", name.c_str(),
                        channel->Reader().Problem().c_str());
      return nullptr;
    default:
      return nullptr;  // the server went away; the caller tells what that means
  }
}

}  // namespace zam::proglibs::ipc2
