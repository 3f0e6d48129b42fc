#ifndef IPC2_SRC_SOCKETLISTENER_H
#define IPC2_SRC_SOCKETLISTENER_H

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "TransportSettings.h"
#include "LaneTable.h"
#include "CallMonitorEndpoint.h"
#include "CallTap.h"
#include "UserConnections.h"

namespace zam::proglibs::ipc2 {

class TlsContext;

// SocketListener: a registered server's way in for other processes, the socket named after the
// registration in the runtime folder (mode 0600, in a folder of mode 0700).
//
// The name is held by a lock on a file beside the socket for as long as the listener lives; the
// kernel releases it when the process dies, so a socket whose name is not locked is stale and
// is replaced, and a locked one is never taken over.
//
// The listener keeps the socket, its name lock and the accept loop, and nothing of a client:
// it hands every accepted socket, local or TLS, to the one way in (AdmissionPath) with the door
// of its transport (LocalDoor, TlsDoor). The accepting thread itself runs no user code and
// never waits for a client.
//
// Its calls are seen by a CallTap, and watched through a CallMonitorEndpoint beside the socket;
// a server whose monitor cannot listen (reported) serves its clients all the same. With
// IPC2_CALL_MONITOR=off there is neither.
//
// Clients on other hosts (IPC2_LISTEN): the listener also accepts on TCP ports, whose clients
// come in through a TlsDoor.
//
// The first listener of a process raises its soft descriptor limit to the hard one and reports
// how many clients the server can hold (DescriptorLimit), once per process.
//
// When accepting fails for good (the socket breaks), the registration is marked broken in
// ServerRegistry, so that the registering process learns that nobody can reach it.
//
// Lifetime: destroying the listener stops accepting and removes the socket; connections already
// made live on. Threads: created and destroyed on any thread but its own.
class SocketListener {
 public:
  // Listens for owner's registration under name (looked up in ServerRegistry for each client),
  // or reports why it cannot, in problem too, and returns empty.
  static std::unique_ptr<SocketListener> Start(const std::string& name, const void* owner,
                                               const TransportSettings& settings, std::string& problem);
  ~SocketListener();
  SocketListener(const SocketListener&) = delete;
  SocketListener& operator=(const SocketListener&) = delete;

  const std::string& Name() const { return name_; }
  // The tls:// addresses it listens on, with the ports the system chose for port 0.
  const std::vector<std::string>& TlsAddresses() const { return tlsAddresses_; }

 private:
  SocketListener(std::string name, const void* owner, const TransportSettings& settings);

  void AcceptLoop();
  // The accept loop ends for good: reported, and marked in ServerRegistry for the registration.
  void Broke(const std::string& why);

  const std::string name_;
  const void* const owner_;  // the registering connector, to tell its registration apart
  const TransportSettings settings_;
  const std::shared_ptr<UserConnections> users_;
  const std::shared_ptr<UserConnections> remoteUsers_;  // TLS clients, by certificate subject
  const std::shared_ptr<LaneTable> lanes_;
  const std::shared_ptr<LaneTable> remoteLanes_;
  const std::shared_ptr<CallTap> tap_;  // empty with IPC2_CALL_MONITOR=off
  std::unique_ptr<CallMonitorEndpoint> monitor_;
  std::string socketPath_;
  int lockFd_ = -1;
  int listenFd_ = -1;
  bool adopted_ = false;  // listenFd_ was handed over (Connector::AdoptListeningSocket)
  int wake_[2] = {-1, -1};
  std::shared_ptr<TlsContext> tls_;
  std::vector<int> tlsFds_;
  std::vector<std::string> tlsAddresses_;
  std::thread thread_;
};

}  // namespace zam::proglibs::ipc2

#endif  // IPC2_SRC_SOCKETLISTENER_H
