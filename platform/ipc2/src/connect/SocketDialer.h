#ifndef IPC2_SRC_SOCKETDIALER_H
#define IPC2_SRC_SOCKETDIALER_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ShmNegotiation.h"

namespace zam::proglibs::ipc2 {

class ByteStream;
class ConnectionHandler;
struct ConnectFailure;
class CallEngine;
class ShmFrameChannel;
class SocketConnection;
class TransportSettings;
struct Frame;
enum class FrameKind : std::uint8_t;

// SocketDialer: a client's way onto a server's socket. It connects, sends the client's hello
// (its modules and checksum) and waits, at most the connect timeout, for the server's hello,
// which comes once the server has accepted it and made the connection's root stub.
// A tls://HOST:PORT address (or IPC2_CONNECT) is a server of another host: the socket is TCP,
// and a TLS session, with the client's certificate shown and the server's checked against
// IPC2_TLS_CA and HOST, comes first, within the same wait (TlsStreamIo).
//
// One dial path for every transport: only the step that connects the socket and makes its
// frame channel (a local socket, or TCP with its TLS session) is the transport's own; the
// hellos, the lanes and the offer of shared memory are the same code for all.
//
// Failures: no server listening (no socket, or a socket nobody listens on) gives an empty
// pointer at once and no report, so that the caller decides what that means. A refusal by the
// server, a module the server does not carry, another protocol checksum, an unsafe runtime
// folder or a server that does not answer in time give an empty pointer and a report. Each
// fills failure with its kind and reason (ConnectFailure), for the connecting thread.
//
// Waits: for the server's hello (a server stopped, or too busy to greet, leaves its clients in
// the kernel's backlog), at most the connect timeout, or the call timeout when that is set and
// shorter. Every first frame is read under the hello's own small limit (Hello::kMostSize).
//
// Lanes: when the server's hello carries a key, the connection may open further sockets
// (JoinLane), each joining with a Join frame that carries the key; the server answers with its
// hello, or with an error frame when it refuses. Those lanes carry this end's calls only: their
// engines keep no watching thread (see SocketConnection).
//
// Shared memory: with IPC2_SHM auto, the hello and each join offer it, and a lane that the
// server's hello accepts moves into memory this end makes (ShmNegotiation).
class SocketDialer {
 public:
  // address: the socket's path, or a tls:// address; empty for IPC2_CONNECT, else name's socket
  // in the runtime folder.
  static std::shared_ptr<ConnectionHandler> Dial(const std::string& name, const std::string& address,
                                                 const std::vector<std::string>& modules,
                                                 const std::string& checksum, const TransportSettings& settings,
                                                 ConnectFailure& failure);
  // How long a client waits for the server's hello.
  static int HelloTimeoutMs(const TransportSettings& settings);

 private:
  static std::shared_ptr<CallEngine> JoinLane(const std::string& name, const std::string& path,
                                                 const TransportSettings& settings, const std::string& key,
                                                 const std::shared_ptr<SocketConnection>& connection);
  // Connects, sends the first frame, and waits for the server's answer; empty, reported where
  // that says something, when none came. shared: the offer of shared memory that the frame
  // carries (its ring), given the channel that may move and the memory made while the server
  // answers.
  static std::shared_ptr<CallEngine> Greet(const std::string& name, const std::string& path,
                                           const TransportSettings& settings, FrameKind kind, const ByteStream& payload,
                                           bool idleWatch, Frame& answer, ConnectFailure& failure,
                                           ShmNegotiation::Offering& shared);
};

}  // namespace zam::proglibs::ipc2

#endif  // IPC2_SRC_SOCKETDIALER_H
