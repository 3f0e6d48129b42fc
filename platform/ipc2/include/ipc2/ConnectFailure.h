#ifndef IPC2_CONNECTFAILURE_H
#define IPC2_CONNECTFAILURE_H

#include <string>

namespace zam::proglibs::ipc2 {

// ConnectFailure: why a Connector::ConnectImpl gave no connection, as a value, so that a client
// can tell its user what happened without reading reports. Connector::LastConnectFailure gives
// the one of the calling thread's last ConnectImpl.
struct ConnectFailure {
  enum class Kind {
    None,          // the last ConnectImpl made a connection (or there was none yet)
    NoServer,      // nobody serves the name: no registration, no socket, nobody listening on it
    NoAnswer,      // a server took the connection but did not answer within the connect timeout
    Refused,       // a server answered and would not serve this client (quota, peer check,
                   // modules, checksum, another protocol), or dropped it before its hello
    LocalFailure,  // this process could not connect: no descriptor or thread, an unsafe
                   // runtime folder, a hello it cannot send
  };

  Kind kind = Kind::None;
  std::string reason;  // one sentence for the user; empty for None
  std::string where{};  // NoServer: the socket path or tls:// address where no server was found
};

}  // namespace zam::proglibs::ipc2

#endif  // IPC2_CONNECTFAILURE_H
