#include "TcpEndpoint.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace zam::proglibs::ipc2 {

namespace {

struct FreeAddresses {
  void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};
using Addresses = std::unique_ptr<addrinfo, FreeAddresses>;

// Empty on failure, with problem set. The entries belong to the returned owner, so it must outlive
// every pointer into the list.
Addresses Resolve(const TcpEndpoint& endpoint, bool passive, std::string& problem) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = passive ? AI_PASSIVE : 0;
  addrinfo* list = nullptr;
  int result = ::getaddrinfo(endpoint.host.c_str(), endpoint.port.c_str(), &hints, &list);
  if (result != 0) {
    problem = "the host " + endpoint.host + " cannot be found: " + ::gai_strerror(result);
    return nullptr;
  }
  return Addresses(list);
}

}  // namespace

// Turns off Nagle's algorithm, so that a small write need not wait for the peer to acknowledge the
// one before. A failure costs only delay and is ignored.
void TcpEndpoint::SendAtOnce(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

bool TcpEndpoint::IsTls(const std::string& address) { return address.rfind(kScheme, 0) == 0; }

bool TcpEndpoint::Parse(const std::string& address, TcpEndpoint& endpoint, std::string& problem) {
  // Set first, so that every early return below carries it; only success clears it. A refused
  // address may leave endpoint partly filled.
  problem = address + " is no address of the form tls://HOST:PORT";
  if (!IsTls(address)) return false;
  std::string rest = address.substr(sizeof kScheme - 1);
  std::size_t colon = std::string::npos;
  // An IPv6 host needs brackets, since its own colons would hide the port's: in "[::1]:7000" close
  // is 4, the host "::1" and the port "7000".
  if (!rest.empty() && rest[0] == '[') {
    std::size_t close = rest.find(']');
    if (close == std::string::npos || close + 1 >= rest.size() || rest[close + 1] != ':') return false;
    endpoint.host = rest.substr(1, close - 1);
    colon = close + 1;
  } else {
    colon = rest.rfind(':');
    // A second colon without brackets leaves it unclear where the host ends, so it is refused.
    if (colon == std::string::npos || rest.find(':') != colon) return false;
    endpoint.host = rest.substr(0, colon);
  }
  endpoint.port = rest.substr(colon + 1);
  // At most five digits keep std::stoi from overflowing; 99999 passes here and fails the range
  // check.
  bool digits = !endpoint.port.empty() && endpoint.port.size() <= 5 &&
                std::all_of(endpoint.port.begin(), endpoint.port.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (endpoint.host.empty() || !digits || std::stoi(endpoint.port) > 65535) return false;
  problem.clear();
  return true;
}

// Puts back the brackets that Parse took off.
std::string TcpEndpoint::Text() const {
  bool v6 = host.find(':') != std::string::npos;
  return std::string(kScheme) + (v6 ? "[" + host + "]" : host) + ":" + port;
}

std::string TcpEndpoint::Describe(const sockaddr* address, socklen_t length) {
  char host[NI_MAXHOST] = "";
  char port[NI_MAXSERV] = "";
  // Numeric forms only, so that no name lookup can delay this.
  if (::getnameinfo(address, length, host, sizeof host, port, sizeof port, NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return "an unknown address";
  }
  if (address->sa_family == AF_INET6) return "[" + std::string(host) + "]:" + port;
  return std::string(host) + ":" + port;
}

std::string TcpEndpoint::BoundAddress(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return "";
  return kScheme + Describe(reinterpret_cast<const sockaddr*>(&address), length);
}

// Listens on the first address found only. The descriptor stays non-blocking.
int TcpEndpoint::Listen(std::string& problem) const {
  Addresses addresses = Resolve(*this, true, problem);
  if (!addresses) return -1;
  const addrinfo* first = addresses.get();
  int fd = ::socket(first->ai_family, first->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, first->ai_protocol);
  if (fd < 0) {
    problem = std::string("no socket to listen on ") + Text() + ": " + std::strerror(errno);
    return -1;
  }
  // A server started again at once finds its port free, though connections of the last run
  // may still linger in the kernel.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, first->ai_addr, first->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    // The text is made before close, which may change errno.
    problem = "it cannot listen on " + Text() + ": " + std::strerror(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

// Tries the addresses in turn, all against the one deadline. When all fail, refused, timedOut and
// problem tell of the latest failures, not of every address.
int TcpEndpoint::Connect(std::chrono::steady_clock::time_point deadline, bool& refused, bool& timedOut,
                         std::string& problem) const {
  refused = false;
  timedOut = false;
  Addresses addresses = Resolve(*this, false, problem);
  if (!addresses) return -1;
  for (const addrinfo* at = addresses.get(); at != nullptr; at = at->ai_next) {
    int fd = ::socket(at->ai_family, at->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, at->ai_protocol);
    if (fd < 0) {
      problem = std::string("no socket: ") + std::strerror(errno);
      continue;
    }
    int error = 0;
    if (::connect(fd, at->ai_addr, at->ai_addrlen) != 0) {
      error = errno;
      // An interrupted connect goes on in the kernel just as one in progress does, so both are
      // waited for; calling connect again would not restart it.
      while (error == EINPROGRESS || error == EINTR) {
        // Rounded up: with 0.3 ms left poll waits 1 ms, rather than the attempt ending early.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
          error = ETIMEDOUT;
          break;
        }
        pollfd watch{fd, POLLOUT, 0};
        // The wait is capped to fit poll's int; when it runs out, error is unchanged and the loop
        // measures the time again.
        int ready = ::poll(&watch, 1, static_cast<int>(std::min<long long>(left, 1000000)));
        if (ready < 0 && errno == EINTR) continue;
        // Writable means only that the attempt is over. SO_ERROR tells how: 0 when connected, else
        // the reason, and either ends the loop.
        socklen_t length = sizeof error;
        if (ready > 0 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
        if (ready < 0) error = errno;
      }
    }
    if (error == 0) {
      SendAtOnce(fd);
      // Connected: from here on it blocks, as an accepted one does (see TlsStreamIo).
      int flags = ::fcntl(fd, F_GETFL);
      if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
      return fd;
    }
    ::close(fd);
    refused = error == ECONNREFUSED;
    timedOut = error == ETIMEDOUT;
    problem = std::strerror(error);
    // The deadline is shared, so the addresses left would have no time either.
    if (timedOut) break;
  }
  return -1;
}

}  // namespace zam::proglibs::ipc2
