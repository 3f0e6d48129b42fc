#ifndef IPC2_SRC_SOCKETDIALER_H
#define IPC2_SRC_SOCKETDIALER_H

#include <memory>
#include <string>
#include <vector>

namespace zam::proglibs::ipc2 {

class ConnectionHandler;
class TransportSettings;

// SocketDialer: a client's way onto a server's socket. It connects, sends the client's hello
// (its modules and checksum) and waits, at most the connect timeout, for the server's hello,
// which comes once the server has accepted it and made the connection's root stub.
//
// Failures: no server listening (no socket, or a socket nobody listens on) gives an empty
// pointer at once and no report, so that the caller decides what that means. A refusal by the
// server, a module the server does not carry, another protocol checksum, an unsafe runtime
// folder or a server that does not answer in time give an empty pointer and a report.
class SocketDialer {
 public:
  // address: the socket's path; empty for name's socket in the runtime folder.
  static std::shared_ptr<ConnectionHandler> Dial(const std::string& name, const std::string& address,
                                                 const std::vector<std::string>& modules,
                                                 const std::string& checksum, const TransportSettings& settings);
};

}  // namespace zam::proglibs::ipc2

#endif  // IPC2_SRC_SOCKETDIALER_H
