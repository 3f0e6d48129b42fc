#include "SocketListener.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

#include "AdoptedSockets.h"
#include "CallEngine.h"
#include "FrameWriter.h"
#include "Hello.h"
#include "LaneTable.h"
#include "PeerCredentials.h"
#include "Report.h"
#include "RuntimeDirectory.h"
#include "ServerRegistry.h"
#include "ShmFrameChannel.h"
#include "ShmNegotiation.h"
#include "SocketConnection.h"
#include "SocketFrameChannel.h"
#include "TcpEndpoint.h"
#include "TlsContext.h"
#include "TlsStreamIo.h"
#include "ipc2/IServerListener.h"
#include "ipc2/IStub.h"
#include "ipc2/MalformedMessage.h"

namespace zam::proglibs::ipc2 {

namespace {

constexpr char kStartFunction[] = "zam::proglibs::ipc2::SocketListener::Start";
constexpr char kAcceptFunction[] = "zam::proglibs::ipc2::SocketListener::AcceptLoop";
constexpr char kAdmitFunction[] = "zam::proglibs::ipc2::SocketListener::Admit";

// What the greeting of one accepted socket needs.
struct Admission {
  std::string name;  // of the registration
  int timeoutMs = 0;
  int handshakeMs = 0;  // a TLS client's whole handshake
  unsigned int lanes = 1;
  std::size_t objectLimit = 0;
  uid_t uid = 0;
  pid_t pid = 0;
  std::string user;  // the key of its quotas: the user id, or a TLS client's certificate subject
  std::string who;   // the user, for the client's refusals
  std::string subject;  // a TLS client's certificate subject; empty for a local one
  std::string peer;  // the client's credentials, for reports
  std::shared_ptr<LaneTable> table;
  std::shared_ptr<UserConnections> users;
  std::shared_ptr<CallTap> tap;
  // The user's place: Greeting from accept, then Connection or Lane, until the socket is one.
  std::shared_ptr<UserConnections::Slot> slot;
  // The socket's channel when it may move into shared memory (IPC2_SHM auto), else null.
  ShmFrameChannel* shared = nullptr;
  TransportSettings settings;
};

// Tells a client that is not let in why, as the answer to its first frame.
void SendRefusal(CallEngine& engine, const std::string& text) {
  FrameHeader header;
  header.kind = FrameKind::Error;
  header.length = static_cast<std::uint32_t>(text.size());
  engine.Write(header, reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

// Trades the socket's Greeting place for one of place; false, with the client told why, when
// the user has the most there.
bool TakePlace(CallEngine& engine, Admission& admission, UserConnections::Place place) {
  bool firstRefusal = false;
  std::unique_ptr<UserConnections::Slot> slot = admission.users->Admit(admission.user, place, firstRefusal);
  if (slot) {
    admission.slot = std::move(slot);
    return true;
  }
  const unsigned int limit = admission.users->Limit(place);
  const std::string& user = admission.who;
  if (admission.tap) {
    CallTap::Place where;
    where.peer = engine.Channel().Peer();
    const bool lane = place == UserConnections::Place::Lane;
    admission.tap->Refused(lane ? CallTap::Quota::Lanes : CallTap::Quota::Connections, where,
                           user + " has the most " + (lane ? "lanes" : "connections") + " it may have to this server");
  }
  if (place == UserConnections::Place::Lane) {
    // Only this lane is lost: the client goes on with the sockets it has.
    if (firstRefusal) {
      engine.Report(user + " already has " + std::to_string(limit) + " lanes (IPC2_LANES_PER_USER)");
    }
    SendRefusal(engine, user + " has the most lanes it may have to this server");
  } else {
    if (firstRefusal) {
      IPC2_REPORT_FATAL(kAdmitFunction,
                        "The server %s refused a connection from %s: that user already has %u connections "
                        "(IPC2_CONNECTIONS_PER_USER)",
                        admission.name.c_str(), admission.peer.c_str(), limit);
    }
    SendRefusal(engine, user + " has too many connections to this server");
  }
  return false;
}

bool SendHello(CallEngine& engine, const ServerRegistry::Registration& registration, const std::string& key,
               unsigned char sharedRing = 0) {
  Hello hello{registration.checksum, registration.modules, key, sharedRing};
  std::shared_ptr<ByteStream> payload = hello.Encode();
  FrameHeader header;
  header.kind = FrameKind::Hello;
  header.length = payload->Size();
  return engine.Write(header, payload->Data(), payload->Size());
}

// What the server answers to a client's offer of shared memory (0: none).
unsigned char SharedRing(const Admission& admission, unsigned char offered) {
  return admission.shared != nullptr ? ShmNegotiation::Accept(offered, admission.settings) : 0;
}

// After a hello that accepted the ring: the lane moves into the client's memory.
bool MoveToSharedMemory(CallEngine& engine, Admission& admission, unsigned char ring) {
  if (ring == 0) return true;
  std::string problem;
  auto deadline = CallEngine::Clock::now() + std::chrono::milliseconds(admission.timeoutMs);
  if (ShmNegotiation::Take(*admission.shared, ring, deadline, problem)) return true;
  engine.Fail(problem);
  return false;
}

// A socket that joins an open connection of the same process as one more lane. It takes a
// place among the user's lanes, apart from the connections: joined lanes never crowd out a
// first connection.
bool JoinLane(CallEngine& engine, const Frame& frame, const ServerRegistry::Registration& registration,
              Admission& admission) {
  // The key, and the shared ring byte of a hello when the client offers shared memory.
  const unsigned int size = frame.payload->Size();
  if (size != Hello::kKeySize && (size != Hello::kKeySize + 1 || frame.payload->Data()[Hello::kKeySize] == 0)) {
    engine.Fail("it does not speak this protocol: a join of " + std::to_string(size) + " bytes");
    return false;
  }
  const unsigned char ring = SharedRing(admission, size > Hello::kKeySize ? frame.payload->Data()[Hello::kKeySize] : 0);
  std::string key(reinterpret_cast<const char*>(frame.payload->Data()), Hello::kKeySize);
  std::string refusal;
  std::shared_ptr<SocketConnection> connection =
      admission.table->Find(key, admission.uid, admission.pid, refusal, admission.subject);
  if (connection && connection->Lanes() >= admission.lanes) {
    refusal = "its connection has the most sockets it may have (IPC2_LANES)";
    connection.reset();
  }
  if (!connection) {
    engine.Report(refusal);
    SendRefusal(engine, refusal);
    return false;
  }
  if (!TakePlace(engine, admission, UserConnections::Place::Lane)) return false;
  if (admission.tap) engine.TapAs(admission.tap->NumberOf(connection.get()), connection->Lanes());
  // The hello goes first, before the lane is there for calls to the client: it must be the
  // first frame the client reads on this socket.
  engine.Attach(connection, connection);
  if (!SendHello(engine, registration, "", ring)) return false;
  if (!MoveToSharedMemory(engine, admission, ring)) return false;
  return connection->AddLane(engine.shared_from_this(), std::move(admission.slot));
}

bool GreetOnce(CallEngine& engine, const ServerRegistry::Registration& registration, Admission& admission);

// The server's half of the hellos, on the connection's first thread. A socket that is not let
// in gives its place up at once, not when its last thread goes.
bool Greet(CallEngine& engine, const ServerRegistry::Registration& registration, Admission& admission) {
  bool greeted = GreetOnce(engine, registration, admission);
  admission.slot.reset();
  return greeted;
}

// The client's hello must come within the connect timeout and ask only for modules that the
// server carries. Or the socket joins a connection as a lane.
bool GreetOnce(CallEngine& engine, const ServerRegistry::Registration& registration, Admission& admission) {
  const int timeoutMs = admission.timeoutMs;
  auto deadline = CallEngine::Clock::now() + std::chrono::milliseconds(timeoutMs);
  Frame frame;
  // A client that has not said who it is may not make the server hold a large buffer.
  FrameChannel& frames = engine.Channel();
  const unsigned int frameLimit = frames.ReadLimit();
  frames.SetReadLimit(std::min(frameLimit, Hello::kMostSize));
  FrameChannel::ReadStatus status = frames.Read(frame, FrameChannel::ReadMode::Block, &deadline);
  frames.SetReadLimit(frameLimit);
  switch (status) {
    case FrameChannel::ReadStatus::Frame:
      break;
    case FrameChannel::ReadStatus::TimedOut:
      engine.Fail("it sent no hello within " + std::to_string(timeoutMs) + " ms");
      return false;
    case FrameChannel::ReadStatus::Failed:
      engine.Fail(frames.ReadProblem());
      return false;
    default:
      return false;
  }
  if (frame.header.kind == FrameKind::Join) return JoinLane(engine, frame, registration, admission);
  Hello theirs;
  try {
    theirs = Hello::Decode(frame);
  } catch (const MalformedMessage& failure) {
    engine.Fail(std::string("it does not speak this protocol: ") + failure.what());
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
    engine.Report(refusal);
    SendHello(engine, registration, "");
    return false;
  }
  if (!TakePlace(engine, admission, UserConnections::Place::Connection)) return false;
  // The factory may refer to its connector; one that is being destroyed serves nobody.
  std::shared_ptr<Ipc::IServerListener> owner = registration.listener.lock();
  bool owned = registration.listener.owner_before(std::weak_ptr<Ipc::IServerListener>()) ||
               std::weak_ptr<Ipc::IServerListener>().owner_before(registration.listener);
  if (owned && !owner) return false;
  auto connection = std::make_shared<SocketConnection>(true, registration.modules, engine.shared_from_this(),
                                                       registration.receiver, admission.lanes, admission.objectLimit);
  connection->HoldUserSlot(std::move(admission.slot));
  engine.Attach(connection, connection);
  std::shared_ptr<IStub> root;
  try {
    root = registration.factory(0, connection);
  } catch (const std::exception& failure) {
    engine.Fail(std::string("the root stub could not be made: ") + failure.what());
    return false;
  }
  // No root stub: the registration serves nobody, as in process.
  if (!root) return false;
  connection->InstallRootStub(std::move(root), registration.implementation, registration.typeName);
  if (admission.tap) engine.TapAs(admission.tap->Connected(connection.get(), frames.Peer()), 0);
  std::string key;
  if (admission.lanes > 1) {
    try {
      key = admission.table->Add(connection, admission.uid, admission.pid, admission.subject);
    } catch (const std::exception&) {
      // Without a key the client keeps to one socket.
    }
  }
  const unsigned char ring = SharedRing(admission, theirs.sharedRing);
  if (!SendHello(engine, registration, key, ring)) return false;
  if (!MoveToSharedMemory(engine, admission, ring)) return false;
  if (owner) {
    connection->Announced();
    owner->ClientConnected(connection);
  }
  return true;
}

// Tells a client that is not let in why, in the one frame it reads before the hello.
void Tell(int fd, const std::string& text) {
  FrameHeader header;
  header.kind = FrameKind::Error;
  header.length = static_cast<std::uint32_t>(text.size());
  FrameWriter(fd).Write(header, reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

// The socket of a TLS client that failed is closed only once the client has read why: its
// last bytes are taken and dropped until it closes, or deadline. Closing with unread bytes
// would reset the connection, and the client could lose the alert or the refusal before it.
void Linger(int fd, CallEngine::Clock::time_point deadline) {
  ::shutdown(fd, SHUT_WR);
  char sink[4096];
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - CallEngine::Clock::now()).count();
    if (left <= 0) return;
    pollfd watch{fd, POLLIN, 0};
    int ready = ::poll(&watch, 1, static_cast<int>(std::min<long long>(left, 1000)));
    if (ready < 0 && errno != EINTR) return;
    if (ready <= 0) continue;
    ssize_t got = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) return;
  }
}

// The TLS half of a remote client's greeting, before the hellos: the handshake within the
// frame timeout, and the identity it proved checked against those let in. A client that fails
// is reported once and told why: by OpenSSL's alert, or by a refusal frame once the session is
// up. Then the client is the user of its certificate's subject.
bool GreetTls(CallEngine& engine, SocketFrameChannel& frames, TlsStreamIo& session, const TlsContext& tls, int fd,
              Admission& admission) {
  const int timeoutMs = admission.handshakeMs;
  const auto deadline = CallEngine::Clock::now() + std::chrono::milliseconds(timeoutMs);
  // A TLS session opens with a handshake record (22, then the version's 3); a client that
  // speaks the plain protocol here is told so in the plain protocol. (A plain frame begins with
  // its length: 22 then 3 only for a frame of 790 bytes, whose sender fails in the handshake.)
  // The two bytes are taken off the socket, each waited for in poll (a peer that sends one and
  // stops costs nothing until the deadline), and handed to the session.
  unsigned char first[2] = {0, 0};
  std::size_t got = 0;
  while (got < sizeof first && !(got == 1 && first[0] != 22)) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - CallEngine::Clock::now()).count();
    pollfd watch{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&watch, 1, static_cast<int>(left)) == 0) {
      engine.Report("it began no TLS handshake within " + std::to_string(timeoutMs) + " ms");
      return false;
    }
    ssize_t read = ::recv(fd, first + got, sizeof first - got, MSG_DONTWAIT);
    if (read == 0 || (read < 0 && errno != EAGAIN && errno != EINTR)) return false;  // gone before a word
    if (read > 0) got += static_cast<std::size_t>(read);
  }
  if (first[0] != 22 || first[1] != 3) {
    engine.Report("it sent plain text to a port that takes TLS connections only");
    Tell(fd, "this port takes TLS connections only");
    Linger(fd, deadline);
    return false;
  }
  session.Feed(first, sizeof first);
  bool timedOut = false;
  std::string failure = session.Handshake(deadline, timedOut);
  if (timedOut) failure = "it did not finish its TLS handshake within " + std::to_string(timeoutMs) + " ms";
  if (!failure.empty()) {
    engine.Report(failure);
    Linger(fd, deadline);
    return false;
  }
  const std::string subject = session.PeerSubject();
  const std::string fingerprint = session.PeerFingerprint();
  admission.peer = "the TLS client " + subject + " at " + admission.peer;
  if (!tls.Allows(subject, fingerprint)) {
    engine.Report("its certificate " + subject + " (SHA-256 " + fingerprint +
                   ") is not among the identities let in (IPC2_TLS_ALLOWED)");
    // Answers the client's first frame, so that it reads the refusal rather than a reset.
    Frame ignored;
    frames.SetReadLimit(std::min(frames.ReadLimit(), Hello::kMostSize));
    frames.Read(ignored, FrameChannel::ReadMode::Block, &deadline);
    SendRefusal(engine, "the identity " + subject + " may not connect to this server");
    session.Close();
    Linger(fd, deadline);
    return false;
  }
  CallerIdentity identity{static_cast<uid_t>(-1), static_cast<gid_t>(-1), 0, subject};
  frames.SetPeer(identity);
  admission.user = subject;
  admission.who = "the identity " + subject;
  admission.subject = subject;
  return true;
}

// Why fd, a socket handed over for a registration, cannot serve it at path; empty when it can.
// It is made ready for the accept loop (non-blocking, closed on exec).
std::string AdoptedProblem(int fd, const std::string& path) {
  int type = 0;
  int listening = 0;
  socklen_t length = sizeof type;
  sockaddr_un address{};
  socklen_t addressLength = sizeof address;
  bool stream = ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_STREAM;
  length = sizeof listening;
  bool accepts = ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) == 0 && listening != 0;
  bool local = ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &addressLength) == 0 &&
              address.sun_family == AF_UNIX;
  std::string at = local ? std::string(address.sun_path, ::strnlen(address.sun_path, sizeof address.sun_path)) : "";
  if (!stream || !accepts || !local) {
    return "the socket it was handed (descriptor " + std::to_string(fd) + ") is no listening Unix stream socket";
  }
  if (at != path) {
    return "the socket it was handed is bound to " + (at.empty() ? std::string("no path") : at) +
           ", and clients look for it at " + path;
  }
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0 || ::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
    return std::string("the socket it was handed cannot be set up: ") + std::strerror(errno);
  }
  return "";
}


// The part of one accepted socket's way in that is its transport's own. Everything else, the
// same for every socket (the greeting quota, the registration, the engine and its tap, the
// hellos, the lanes), is Admit's: one way in, so that no kind of socket can miss a step of it.
// One door per socket; its first thread keeps it until the greeting ends.
class Door {
 public:
  explicit Door(int fd) : fd_(fd) {}
  virtual ~Door() = default;
  Door(const Door&) = delete;
  Door& operator=(const Door&) = delete;

  int Descriptor() const { return fd_; }
  // On the accepting thread, before a byte is read: who the peer is as far as the socket tells
  // (admission's peer, user, who, uid, pid, and the users and lane table it counts among), or
  // false when it may not come in, told so where this transport tells. The caller closes it.
  virtual bool Identify(Admission& admission, const TransportSettings& settings) = 0;
  // The peer for a refusal that the tap counts before the socket has an engine.
  virtual CallerIdentity Peer() const = 0;
  // Past the quota of sockets that sent no hello yet: reported when first, told where this
  // transport tells; what the tap is told. The caller closes the socket.
  virtual std::string RefuseGreeting(const Admission& admission, unsigned int limit, bool first) = 0;
  // The socket's frame channel, which takes the descriptor over.
  virtual std::unique_ptr<FrameChannel> Channel(Admission& admission, const TransportSettings& settings) = 0;
  // On the connection's first thread, before the hellos: false ends the socket (reported here).
  virtual bool Open(CallEngine& engine, Admission& admission) = 0;

 protected:
  const int fd_;
};

// A socket of this machine: its peer's credentials say who it is; it may move into shared memory.
class LocalDoor final : public Door {
 public:
  LocalDoor(int fd, std::shared_ptr<UserConnections> users, std::shared_ptr<LaneTable> lanes)
      : Door(fd), users_(std::move(users)), lanes_(std::move(lanes)) {}

  bool Identify(Admission& admission, const TransportSettings& settings) override {
    std::optional<PeerCredentials> peer = PeerCredentials::Of(fd_);
    if (!peer) return false;
    credentials_ = *peer;
    if (!peer->MayConnect(::geteuid(), settings.allowedGroup)) {
      std::string allowed = "user " + std::to_string(::geteuid()) + ", root";
      if (settings.allowedGroup) allowed += " and the group " + std::to_string(*settings.allowedGroup);
      IPC2_REPORT_FATAL(kAdmitFunction, "The server %s refused a connection from %s: only %s may connect",
                        admission.name.c_str(), peer->Describe().c_str(), allowed.c_str());
      Tell(fd_, "user " + std::to_string(peer->uid) + " may not connect to this server");
      return false;
    }
    admission.peer = peer->Describe();
    admission.uid = peer->uid;
    admission.pid = peer->pid;
    admission.user = std::to_string(peer->uid);
    admission.who = "user " + std::to_string(peer->uid);
    admission.users = users_;
    admission.table = lanes_;
    return true;
  }

  CallerIdentity Peer() const override {
    return CallerIdentity{credentials_.uid, credentials_.gid, credentials_.pid, {}};
  }

  std::string RefuseGreeting(const Admission& admission, unsigned int limit, bool first) override {
    if (first) {
      IPC2_REPORT_FATAL(kAdmitFunction,
                        "The server %s refused a connection from %s: that user already has %u sockets that sent "
                        "no hello yet (IPC2_CONNECTIONS_PER_USER)",
                        admission.name.c_str(), admission.peer.c_str(), limit);
    }
    Tell(fd_, admission.who + " has too many connections to this server");
    return "too many sockets of the user sent no hello yet";
  }

  std::unique_ptr<FrameChannel> Channel(Admission& admission, const TransportSettings& settings) override {
    if (!settings.sharedMemory) {
      return std::make_unique<SocketFrameChannel>(fd_, SocketFrameChannel::Options::Of(settings));
    }
    auto shared = std::make_unique<ShmFrameChannel>(fd_, ShmFrameChannel::Options::Of(settings));
    admission.shared = shared.get();
    return shared;
  }

  bool Open(CallEngine&, Admission&) override { return true; }

 private:
  const std::shared_ptr<UserConnections> users_;
  const std::shared_ptr<LaneTable> lanes_;
  PeerCredentials credentials_;
};

// A client of another host on a TLS port: known by its host until its handshake, on the
// connection's first thread, shows its certificate; then by the certificate's subject.
class TlsDoor final : public Door {
 public:
  TlsDoor(int fd, std::string address, std::shared_ptr<TlsContext> tls, std::shared_ptr<UserConnections> users,
          std::shared_ptr<LaneTable> lanes)
      : Door(fd),
        address_(std::move(address)),
        tls_(std::move(tls)),
        users_(std::move(users)),
        lanes_(std::move(lanes)) {}

  bool Identify(Admission& admission, const TransportSettings& settings) override {
    TcpEndpoint::SendAtOnce(fd_);
    // Until its certificate says who it is, a client is known by its host alone (not its port):
    // one host cannot hold more unfinished handshakes than a user may hold connections.
    const std::string host = address_.substr(0, address_.rfind(':'));
    admission.peer = address_;
    admission.uid = static_cast<uid_t>(-1);
    admission.user = "host " + host;
    admission.who = "the host " + host;
    admission.users = users_;
    // Lanes join as local ones do, each with a handshake of its own and the same certificate.
    admission.table = lanes_;
    // The handshake is bounded as a half-sent frame is: a client that stalls in it costs the
    // server no more than one that stalls in a frame.
    admission.handshakeMs = settings.frameTimeoutMs > 0 ? std::min(settings.connectTimeoutMs, settings.frameTimeoutMs)
                                                        : settings.connectTimeoutMs;
    return true;
  }

  // Nobody of this machine, and no subject shown yet.
  CallerIdentity Peer() const override {
    return CallerIdentity{static_cast<uid_t>(-1), static_cast<gid_t>(-1), 0, {}};
  }

  std::string RefuseGreeting(const Admission& admission, unsigned int limit, bool first) override {
    if (first) {
      IPC2_REPORT_FATAL(kAdmitFunction,
                        "The server %s refused a connection from %s: that host already has %u connections that "
                        "did not finish their TLS handshake (IPC2_CONNECTIONS_PER_USER)",
                        admission.name.c_str(), address_.c_str(), limit);
    }
    return admission.who + " has too many connections that did not finish their TLS handshake";
  }

  std::unique_ptr<FrameChannel> Channel(Admission&, const TransportSettings& settings) override {
    auto session = std::make_unique<TlsStreamIo>(fd_, tls_, "");
    session_ = session.get();
    auto frames =
        std::make_unique<SocketFrameChannel>(fd_, std::move(session), SocketFrameChannel::Options::Of(settings));
    frames_ = frames.get();
    return frames;
  }

  bool Open(CallEngine& engine, Admission& admission) override {
    return GreetTls(engine, *frames_, *session_, *tls_, fd_, admission);
  }

 private:
  const std::string address_;
  const std::shared_ptr<TlsContext> tls_;
  const std::shared_ptr<UserConnections> users_;
  const std::shared_ptr<LaneTable> lanes_;
  // The channel's parts, owned by the engine, which outlives the greeting.
  TlsStreamIo* session_ = nullptr;
  SocketFrameChannel* frames_ = nullptr;
};

// The registered server a socket comes to.
struct Entry {
  const std::string& name;
  const void* owner;
  const TransportSettings& settings;
  const std::shared_ptr<CallTap>& tap;
};

// One way in for every accepted socket, whatever its transport (door): the greeting quota, the
// engine with the server's tap, then on its first thread the transport's own opening and the
// hellos. The accepting thread itself runs no user code and never waits for a client.
void Admit(std::shared_ptr<Door> door, const Entry& entry) {
  const int fd = door->Descriptor();
  const TransportSettings& settings = entry.settings;
  Admission admission;
  admission.name = entry.name;
  if (!door->Identify(admission, settings)) {
    ::close(fd);
    return;
  }
  // Sockets that have not said yet whether they are connections or lanes have a bound of their
  // own; each waits at most the connect timeout for its first frame.
  bool firstRefusal = false;
  admission.slot = admission.users->Admit(admission.user, UserConnections::Place::Greeting, firstRefusal);
  if (!admission.slot) {
    const std::string why =
        door->RefuseGreeting(admission, admission.users->Limit(UserConnections::Place::Greeting), firstRefusal);
    if (entry.tap) {
      CallTap::Place where;
      where.peer = door->Peer();
      entry.tap->Refused(CallTap::Quota::Greetings, where, why);
    }
    ::close(fd);
    return;
  }
  std::optional<ServerRegistry::Registration> registration = ServerRegistry::Instance().Find(entry.name);
  if (!registration || registration->ownerAddress != entry.owner) {
    ::close(fd);
    return;
  }
  if (entry.tap) entry.tap->SetModules(registration->modules);
  CallEngine::Options options =
      CallEngine::Options::Of(settings, "the client " + admission.peer + " of the server " + entry.name);
  options.tap = entry.tap;
  auto engine = std::make_shared<CallEngine>(door->Channel(admission, settings), std::move(options));
  admission.settings = settings;
  admission.tap = entry.tap;
  admission.timeoutMs = settings.connectTimeoutMs;
  admission.lanes = settings.lanes;
  admission.objectLimit = settings.objectLimit;
  CallEngine* raw = engine.get();
  engine->Start([raw, door = std::move(door), registration = std::move(*registration),
                  admission = std::move(admission)]() mutable {
    if (!door->Open(*raw, admission)) {
      admission.slot.reset();
      return false;
    }
    return Greet(*raw, registration, admission);
  });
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
    std::string wrong = AdoptedProblem(listener->listenFd_, path);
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
  bool starved = false;
  std::vector<pollfd> watch = {{listenFd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
  for (int fd : tlsFds_) watch.push_back({fd, POLLIN, 0});
  for (;;) {
    for (pollfd& one : watch) one.revents = 0;
    // Out of descriptors, the pending client stays queued and the socket stays readable: wait a
    // little instead of spinning on it.
    int ready = ::poll(watch.data(), watch.size(), starved ? 100 : -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready >= 0 && watch[1].revents != 0) return;  // the listener is being destroyed
    if (ready < 0) return Broke(std::string("waiting for clients failed: ") + std::strerror(errno));
    if (ready == 0) {
      starved = false;
      continue;
    }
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
      std::shared_ptr<Door> door;
      if (remote < watch.size()) {
        const std::string address = TcpEndpoint::Describe(reinterpret_cast<const sockaddr*>(&from), fromLength);
        door = std::make_shared<TlsDoor>(fd, address, tls_, remoteUsers_, remoteLanes_);
      } else {
        door = std::make_shared<LocalDoor>(fd, users_, lanes_);
      }
      Admit(std::move(door), Entry{name_, owner_, settings_, tap_});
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
