#ifndef IPC2_SRC_TCPENDPOINT_H
#define IPC2_SRC_TCPENDPOINT_H

#include <sys/socket.h>

#include <chrono>
#include <string>

namespace zam::proglibs::ipc2 {

// TcpEndpoint: a host and port of a tls:// address (IPC2_LISTEN, IPC2_CONNECT), and the TCP
// sockets made for it. Every socket it makes is closed on exec and sends small frames at once
// (no Nagle delay: a call is one small frame each way); a listening one does not block, a
// connected one does (its connect is bounded all the same).
struct TcpEndpoint {
  static constexpr char kScheme[] = "tls://";

  std::string host;  // a name or an address, without the brackets of an IPv6 address
  std::string port;

  static bool IsTls(const std::string& address);
  // Reads tls://HOST:PORT ([ADDRESS]:PORT for IPv6); false, with problem, for anything else.
  static bool Parse(const std::string& address, TcpEndpoint& endpoint, std::string& problem);
  // host:port of a socket address, [address]:port for IPv6.
  static std::string Describe(const sockaddr* address, socklen_t length);
  // Makes an accepted socket send small frames at once, as those made here do.
  static void SendAtOnce(int fd);
  // The tls:// address a listening socket is bound to (its port chosen when 0 was asked for).
  static std::string BoundAddress(int fd);

  // A listening socket on the first address host resolves to, or -1 with problem.
  int Listen(std::string& problem) const;
  // A socket connected to the first address of host that takes it before deadline, or -1 with
  // problem; refused tells that the host was reached and nobody listens on the port.
  int Connect(std::chrono::steady_clock::time_point deadline, bool& refused, bool& timedOut,
              std::string& problem) const;
  std::string Text() const;  // tls://host:port
};

}  // namespace zam::proglibs::ipc2

#endif  // IPC2_SRC_TCPENDPOINT_H
