#ifndef IPC2_SRC_TLSDOOR_H
#define IPC2_SRC_TLSDOOR_H

#include <chrono>
#include <memory>
#include <string>

#include "Door.h"
#include "LaneTable.h"
#include "UserConnections.h"

namespace zam::proglibs::ipc2 {

class SocketFrameChannel;
class TlsContext;
class TlsStreamIo;

// TlsDoor: the door of a client of another host on a TLS port. Until its handshake it is known
// by its host alone (not its port), so that one host cannot hold more unfinished handshakes
// than a user may hold connections; the handshake, on the connection's first thread within
// the frame timeout (Open), shows its certificate, whose subject is then its identity and the
// key of its quotas. A client that speaks the plain protocol here, fails its handshake or shows
// an identity not let in is reported once and told why: by OpenSSL's alert, or by a refusal
// frame, and its socket closes only once it has read that (Linger). Its lanes join as local
// ones do, each with a handshake of its own; it never moves into shared memory.
//
// Threads and lifetime: as Door's. The channel's parts are the engine's, which outlives the
// greeting and so the door's use of them.
class TlsDoor final : public Door {
 public:
  TlsDoor(int fd, std::string address, std::shared_ptr<TlsContext> tls, std::shared_ptr<UserConnections> users,
          std::shared_ptr<LaneTable> lanes)
      : Door(fd),
        address_(std::move(address)),
        tls_(std::move(tls)),
        users_(std::move(users)),
        lanes_(std::move(lanes)) {}

  bool Identify(Admission& admission, const TransportSettings& settings) override;
  // Nobody of this machine, and no subject shown yet.
  CallerIdentity Peer() const override;
  std::string RefuseGreeting(const Admission& admission, unsigned int limit, bool first) override;
  std::unique_ptr<FrameChannel> Channel(const TransportSettings& settings) override;
  // The handshake and the identity it proved, checked against those let in.
  bool Open(CallEngine& engine, Admission& admission) override;

 private:
  // Closes the socket's sending side and takes what the client still sends until it closes,
  // or deadline: closing with unread bytes would reset the connection, and the client could
  // lose the alert or the refusal before it.
  void Linger(std::chrono::steady_clock::time_point deadline) const;

  const std::string address_;
  const std::shared_ptr<TlsContext> tls_;
  const std::shared_ptr<UserConnections> users_;
  const std::shared_ptr<LaneTable> lanes_;
  TlsStreamIo* session_ = nullptr;
  SocketFrameChannel* frames_ = nullptr;
};

}  // namespace zam::proglibs::ipc2

#endif  // IPC2_SRC_TLSDOOR_H
