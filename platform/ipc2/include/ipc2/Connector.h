#ifndef IPC2_CONNECTOR_H
#define IPC2_CONNECTOR_H

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ipc2/Api.h"
#include "ipc2/ConnectFailure.h"
#include "ipc2/IReceiver.h"
#include "ipc2/IServerListener.h"

namespace kiv {
class ScopedDetail;
}  // namespace kiv

namespace zam::proglibs::ipc2 {

class ConnectionHandler;
class IStub;
class SocketListener;

// Connector: a module's door to the runtime. A server registers under a name; a client connects
// to a name and gets the client end of a new connection.
//
// Lifetime: always owned by a std::shared_ptr (the runtime keeps only a weak reference to it).
// Destroying it ends its registration; connections already made live on.
//
// Transport: a registration in this process is reached in-process: each ConnectImpl makes a
// connected pair of ends whose Send delivers to the other end on the calling thread. Other
// processes reach a registration over a Unix stream socket named after it in the runtime
// folder, on which RegisterServerImpl also listens. The IPC2_* environment settings (listed in
// the README) choose the folder, who may connect, the frame limit and the call timeout, and
// IPC2_TRANSPORT can force the socket or switch it off. Processes of other hosts reach a
// registration over TCP with mutual TLS where IPC2_LISTEN says, and a client dials one with a
// tls://HOST:PORT address (or IPC2_CONNECT).
//
// Threads: RegisterServerImpl, UnregisterServerImpl and ConnectImpl may be called from any
// thread, within a call too; the root stub factory is called without runtime locks, on the
// connecting thread in process and on a thread of the new connection over the socket.
//
// Access: a module calls RegisterServerImpl, UnregisterServerImpl and ConnectImpl from a
// subclass of its own, and its users reach them only through the module's entry points. They
// stay public because the runtime's own tests and fuzz targets register and connect with a
// plain Connector.
class IPC2_API Connector : public std::enable_shared_from_this<Connector>,
                           public IReceiver,
                           public Ipc::IServerListener {
 public:
  // Makes the root stub (object id 0) of each new server-side connection end.
  using RootStubFactory =
      std::function<std::shared_ptr<IStub>(unsigned int, std::shared_ptr<ConnectionHandler>)>;

  Connector();
  ~Connector() override;

  // The checksum of the module's protocol; a registration offers it to connecting clients.
  void SetProtocolChecksum(const std::string& checksum);
  const std::string& GetProtocolChecksum() const { return checksum_; }

  // Registers (or re-registers) this connector's server under name. reserved is accepted and
  // has no meaning in this runtime. typeName and implementation name the root object, so that
  // exporting it again finds its root stub; modules are the modules the server carries, and
  // their order gives their one-byte ids. A name held by another live connector, in this
  // process or another, is refused with a fatal report, as is an unsafe runtime folder;
  // RegistrationProblem then tells the registering code why.
  void RegisterServerImpl(std::string name, bool reserved, std::string typeName, void* implementation,
                          RootStubFactory factory, std::vector<std::string> modules);
  // Ends this connector's registration, in process and on the socket, which is removed; a
  // no-op when there is none. Connections already made live on.
  void UnregisterServerImpl();
  // Empty while this process holds a working registration under name; else why not: the
  // reason of the last failed RegisterServerImpl under name, "not registered", or why its
  // registration accepts no more clients (its socket broke). A server checks it right after
  // registering, so that it does not run on unreachable.
  static std::string RegistrationProblem(const std::string& name);
  // Socket activation: the next registration under name listens on fd, a listening Unix stream
  // socket that this process was handed (by a service manager), instead of making its socket.
  // The runtime takes fd over. It must be bound to the path at which clients look for name
  // (SocketPathOf), else the registration fails with that reason; its owner, group and rights
  // are set as for a socket the runtime makes, and it is not removed when the registration ends
  // (it is the manager's).
  static void AdoptListeningSocket(const std::string& name, int fd);

  // Connects to the server registered under name. address is the path of a server's socket,
  // empty for the default: the registration in this process if there is one, else name's
  // socket in the runtime folder. Returns the client end, or an empty pointer when there is no
  // such server (at once, without a report) or it refuses the client, does not carry every
  // module asked for or does not answer (with a report); LastConnectFailure then says which.
  // The server's hello is awaited at most IPC2_CONNECT_TIMEOUT_MS, or IPC2_CALL_TIMEOUT_MS when
  // that is set and shorter.
  std::shared_ptr<ConnectionHandler> ConnectImpl(std::string name, std::string address,
                                                 std::vector<std::string> modules);
  // Why the calling thread's last ConnectImpl gave no connection; Kind::None after one that
  // made a connection.
  static ConnectFailure LastConnectFailure();
  // While it lives, reports completed on this thread carry, beside their message, where the
  // thread's last ConnectImpl looked for a server it did not find ("looked for it at PATH"):
  // for a connector's own report of that failure, whose message is fixed. Nothing is added
  // when the last ConnectImpl found a server or looked nowhere.
  class IPC2_API WhereItLooked {
   public:
    WhereItLooked();
    ~WhereItLooked();
    WhereItLooked(const WhereItLooked&) = delete;
    WhereItLooked& operator=(const WhereItLooked&) = delete;

   private:
    std::unique_ptr<kiv::ScopedDetail> scope_;
  };
  // Where ConnectImpl looks for a server of another process registered under name: the path of
  // its socket under the current settings, or an empty text when sockets are off or name cannot
  // be one. For messages that tell a user where no server was found.
  static std::string SocketPathOf(const std::string& name);
  // The tls:// addresses on which this connector's registration also listens (IPC2_LISTEN),
  // with the port the system chose where port 0 was asked for; empty when there are none.
  std::vector<std::string> TlsAddresses();

  void LogCall(const std::string& call) override;
  std::shared_ptr<ByteStream> Receive(std::shared_ptr<ByteStream> message,
                                      std::shared_ptr<ConnectionHandler> connection) override;
  void Disconnected(std::shared_ptr<ConnectionHandler> connection) override;
  void ClientConnected(std::shared_ptr<ConnectionHandler> connection) override;
  void Disconnected() override;

 private:
  std::shared_ptr<ConnectionHandler> Connect(const std::string& name, const std::string& address,
                                             const std::vector<std::string>& modules, ConnectFailure& failure);

  std::string checksum_;
  std::mutex lock_;
  std::string registeredName_;  // empty while not registered
  std::unique_ptr<SocketListener> listener_;  // while registered, unless sockets are off
};

}  // namespace zam::proglibs::ipc2

#endif  // IPC2_CONNECTOR_H
