#include "TlsDoor.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "CallEngine.h"
#include "Hello.h"
#include "Report.h"
#include "SocketFrameChannel.h"
#include "TcpEndpoint.h"
#include "TlsContext.h"
#include "TlsStreamIo.h"

namespace zam::proglibs::ipc2 {

bool TlsDoor::Identify(Admission& admission, const TransportSettings& settings) {
  TcpEndpoint::SendAtOnce(fd_);
  const std::string host = address_.substr(0, address_.rfind(':'));
  admission.peer = address_;
  admission.uid = static_cast<uid_t>(-1);
  admission.user = "host " + host;
  admission.who = "the host " + host;
  admission.users = users_;
  admission.table = lanes_;
  // The handshake is bounded as a half-sent frame is: a client that stalls in it costs the
  // server no more than one that stalls in a frame.
  admission.handshakeMs = settings.frameTimeoutMs > 0 ? std::min(settings.connectTimeoutMs, settings.frameTimeoutMs)
                                                      : settings.connectTimeoutMs;
  return true;
}

CallerIdentity TlsDoor::Peer() const {
  return CallerIdentity{static_cast<uid_t>(-1), static_cast<gid_t>(-1), 0, {}};
}

std::string TlsDoor::RefuseGreeting(const Admission& admission, unsigned int limit, bool first) {
  if (first) {
    IPC2_REPORT_FATAL(kAdmitFunction,
                      "The server %s refused a connection from %s: that host already has %u connections that "
                      "did not finish their TLS handshake (IPC2_CONNECTIONS_PER_USER)",
                      admission.name.c_str(), address_.c_str(), limit);
  }
  return admission.who + " has too many connections that did not finish their TLS handshake";
}

std::unique_ptr<FrameChannel> TlsDoor::Channel(const TransportSettings& settings) {
  auto session = std::make_unique<TlsStreamIo>(fd_, tls_, "");
  session_ = session.get();
  auto frames = std::make_unique<SocketFrameChannel>(fd_, std::move(session), SocketFrameChannel::Options::Of(settings));
  frames_ = frames.get();
  return frames;
}

bool TlsDoor::Open(CallEngine& engine, Admission& admission) {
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
    pollfd watch{fd_, POLLIN, 0};
    if (left <= 0 || ::poll(&watch, 1, static_cast<int>(left)) == 0) {
      engine.Report("it began no TLS handshake within " + std::to_string(timeoutMs) + " ms");
      return false;
    }
    ssize_t read = ::recv(fd_, first + got, sizeof first - got, MSG_DONTWAIT);
    if (read == 0 || (read < 0 && errno != EAGAIN && errno != EINTR)) return false;  // gone before a word
    if (read > 0) got += static_cast<std::size_t>(read);
  }
  if (first[0] != 22 || first[1] != 3) {
    engine.Report("it sent plain text to a port that takes TLS connections only");
    Tell(fd_, "this port takes TLS connections only");
    Linger(deadline);
    return false;
  }
  session_->Feed(first, sizeof first);
  bool timedOut = false;
  std::string failure = session_->Handshake(deadline, timedOut);
  if (timedOut) failure = "it did not finish its TLS handshake within " + std::to_string(timeoutMs) + " ms";
  if (!failure.empty()) {
    engine.Report(failure);
    Linger(deadline);
    return false;
  }
  const std::string subject = session_->PeerSubject();
  const std::string fingerprint = session_->PeerFingerprint();
  admission.peer = "the TLS client " + subject + " at " + admission.peer;
  if (!tls_->Allows(subject, fingerprint)) {
    engine.Report("its certificate " + subject + " (SHA-256 " + fingerprint +
                  ") is not among the identities let in (IPC2_TLS_ALLOWED)");
    // Answers the client's first frame, so that it reads the refusal rather than a reset.
    Frame ignored;
    Hello::ReadFirst(*frames_, ignored, deadline);
    Admission::SendRefusal(engine, "the identity " + subject + " may not connect to this server");
    session_->Close();
    Linger(deadline);
    return false;
  }
  CallerIdentity identity{static_cast<uid_t>(-1), static_cast<gid_t>(-1), 0, subject};
  frames_->SetPeer(identity);
  admission.user = subject;
  admission.who = "the identity " + subject;
  admission.subject = subject;
  return true;
}

void TlsDoor::Linger(std::chrono::steady_clock::time_point deadline) const {
  ::shutdown(fd_, SHUT_WR);
  char sink[4096];
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - CallEngine::Clock::now()).count();
    if (left <= 0) return;
    pollfd watch{fd_, POLLIN, 0};
    int ready = ::poll(&watch, 1, static_cast<int>(std::min<long long>(left, 1000)));
    if (ready < 0 && errno != EINTR) return;
    if (ready <= 0) continue;
    ssize_t got = ::recv(fd_, sink, sizeof sink, MSG_DONTWAIT);
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) return;
  }
}

}  // namespace zam::proglibs::ipc2
