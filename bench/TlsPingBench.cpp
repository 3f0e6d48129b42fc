// Pings over TLS on the loopback address beside a raw TCP ping-pong of the same bytes, also on
// the loopback address: what the TLS session (records, encryption, its lock) and the runtime
// cost a call over the bare TCP round trip. A second floor answers from an echo that waits in
// epoll before each read, as the runtime's server does, so that the kind of wake-up is the same.
//
// A third floor is TLS itself: the same bytes through a bare OpenSSL session (TLS 1.3, both ends
// showing a certificate, blocking sockets, a whole record per read), so that what the runtime
// adds over the session and what the session adds over TCP are told apart.
//
// The process makes a test authority and certificates with the openssl tool, then forks a server
// child that registers an IAccountService listening on tls://127.0.0.1 (IPC2_LISTEN), and an echo
// child that answers on three TCP sockets (one read at once, one waited for in epoll, one through
// a bare TLS session); the parent dials the server with IPC2_CONNECT.
#include <benchmark/benchmark.h>
#include <openssl/ssl.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "BenchServer.h"
#include "BenchSupport.h"
#include "TestAuthority.h"

namespace accounti = zam::iface::accounti;
using accounti_bench::BenchServer;

namespace {

using accounti_bench::Children;

// The plain bytes of one ping.
using accounti_bench::kPingReplyBytes;
using accounti_bench::kPingRequestBytes;
constexpr int kBlockRoundTrips = 2000;
constexpr int kBlockPairs = 21;

int echoFd = -1;       // the parent's TCP socket to the echo child's blocking reader
int epollEchoFd = -1;  // and to the one that waits in epoll
std::shared_ptr<accounti::IServerSession> session;

void SendAtOnce(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// A TCP socket listening on 127.0.0.1 at a port of the system's choice, and that port.
int ListenOnLoopback(int& port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 4) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return -1;
  }
  port = ntohs(address.sin_port);
  return fd;
}

int ConnectToLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;
  SendAtOnce(fd);
  return fd;
}

// The echo child: answers every request of kPingRequestBytes with kPingReplyBytes.
void EchoLoop(int fd) {
  if (fd < 0) return;
  SendAtOnce(fd);
  accounti_bench::EchoLoop(fd, kPingRequestBytes, kPingReplyBytes);
}

// The echo child's second loop: as EchoLoop, but each request is first waited for in epoll.
void EpollEchoLoop(int fd) {
  int poller = epoll_create1(EPOLL_CLOEXEC);
  if (fd < 0 || poller < 0) return;
  SendAtOnce(fd);
  epoll_event watch{};
  watch.events = EPOLLIN;
  watch.data.fd = fd;
  if (epoll_ctl(poller, EPOLL_CTL_ADD, fd, &watch) != 0) return;
  char request[kPingRequestBytes];
  char reply[kPingReplyBytes] = {};
  for (;;) {
    epoll_event ready{};
    if (epoll_wait(poller, &ready, 1, -1) < 0 && errno != EINTR) return;
    if (!accounti_bench::ReadExactly(fd, request, sizeof request) ||
        !accounti_bench::WriteAll(fd, reply, sizeof reply)) {
      return;
    }
  }
}

// A bare TLS 1.3 context of the test authority, requiring the peer's certificate; null on failure.
SSL_CTX* BareContext(bool server, const transport_test::TestAuthority& authority) {
  SSL_CTX* context = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
  const std::string name = server ? "server" : "client";
  if (context == nullptr || SSL_CTX_set_min_proto_version(context, TLS1_3_VERSION) != 1 ||
      SSL_CTX_use_certificate_file(context, authority.Certificate(name).c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_use_PrivateKey_file(context, authority.Key(name).c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_load_verify_locations(context, authority.Certificate("ca").c_str(), nullptr) != 1) {
    if (context != nullptr) SSL_CTX_free(context);
    return nullptr;
  }
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  SSL_CTX_set_num_tickets(context, 0);
  // A whole record in one read, as the runtime's session reads the socket.
  SSL_CTX_set_read_ahead(context, 1);
  return context;
}

// A session over fd, its handshake done; null on failure.
SSL* BareSession(SSL_CTX* context, int fd, bool server) {
  SSL* ssl = context != nullptr ? SSL_new(context) : nullptr;
  if (ssl == nullptr || SSL_set_fd(ssl, fd) != 1 || (server ? SSL_accept(ssl) : SSL_connect(ssl)) != 1) {
    if (ssl != nullptr) SSL_free(ssl);
    return nullptr;
  }
  return ssl;
}

bool BareRead(SSL* ssl, char* data, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    std::size_t n = 0;
    if (SSL_read_ex(ssl, data + got, size - got, &n) != 1) return false;
    got += n;
  }
  return true;
}

bool BareWrite(SSL* ssl, const char* data, std::size_t size) {
  std::size_t n = 0;
  return SSL_write_ex(ssl, data, size, &n) == 1 && n == size;
}

// The echo child's third loop: the same answers through a bare TLS session.
void BareTlsEchoLoop(int fd, SSL_CTX* context) {
  if (fd < 0) return;
  SendAtOnce(fd);
  SSL* ssl = BareSession(context, fd, true);
  if (ssl == nullptr) return;
  char request[kPingRequestBytes];
  char reply[kPingReplyBytes] = {};
  while (BareRead(ssl, request, sizeof request) && BareWrite(ssl, reply, sizeof reply)) {
  }
  SSL_free(ssl);
}

SSL* bareTls = nullptr;  // the parent's session with the echo child's third loop

bool BareTlsRoundTrip() {
  char request[kPingRequestBytes] = {};
  char reply[kPingReplyBytes];
  return BareWrite(bareTls, request, sizeof request) && BareRead(bareTls, reply, sizeof reply);
}

bool RawRoundTrip() { return accounti_bench::RawRoundTrip(echoFd, kPingRequestBytes, kPingReplyBytes); }
bool EpollRoundTrip() { return accounti_bench::RawRoundTrip(epollEchoFd, kPingRequestBytes, kPingReplyBytes); }

// A block of raw TCP round trips and a block of TLS pings in turn, each block timed, as in
// RoundTripBench's BM_PingBesideRaw: on a machine whose speed drifts, only measures taken side by
// side compare. Counters: the medians of the blocks' mean round trips in microseconds, and of
// the ratio within each pair.
void BM_TlsPingBesideRawTcp(benchmark::State& state) {
  accounti_bench::PingBesideRaw(state, *session, RawRoundTrip, kBlockRoundTrips, "raw_tcp_us", "tls_ping_us",
                                "tls_ping_over_raw_tcp");
}
BENCHMARK(BM_TlsPingBesideRawTcp)->Iterations(kBlockPairs)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same beside the echo that waits in epoll.
void BM_TlsPingBesideEpollTcp(benchmark::State& state) {
  accounti_bench::PingBesideRaw(state, *session, EpollRoundTrip, kBlockRoundTrips, "epoll_tcp_us", "tls_ping_us",
                                "tls_ping_over_epoll_tcp");
}
BENCHMARK(BM_TlsPingBesideEpollTcp)->Iterations(kBlockPairs)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same beside TLS itself: what the runtime adds over the session.
void BM_TlsPingBesideBareTls(benchmark::State& state) {
  accounti_bench::PingBesideRaw(state, *session, BareTlsRoundTrip, kBlockRoundTrips, "bare_tls_us", "tls_ping_us",
                                "tls_ping_over_bare_tls");
}
BENCHMARK(BM_TlsPingBesideBareTls)->Iterations(kBlockPairs)->Unit(benchmark::kMillisecond)->UseRealTime();

// TLS itself beside raw TCP: what the session adds over the bare round trip.
void BM_BareTlsBesideRawTcp(benchmark::State& state) {
  accounti_bench::SideBySide measured;
  for (auto _ : state) {
    std::optional<double> raw = accounti_bench::BlockMeanMicros(RawRoundTrip, kBlockRoundTrips);
    std::optional<double> bare = accounti_bench::BlockMeanMicros(BareTlsRoundTrip, kBlockRoundTrips);
    if (!raw || !bare) {
      state.SkipWithError("the echo child is gone");
      return;
    }
    measured.Add(*raw, *bare, *bare / *raw);
  }
  measured.Report(state, "raw_tcp_us", "bare_tls_us", "bare_tls_over_raw_tcp");
}
BENCHMARK(BM_BareTlsBesideRawTcp)->Iterations(kBlockPairs)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  char pattern[] = "/tmp/accounti-tls-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  Children children;
  children.folder = pattern;
  transport_test::TestAuthority authority(children.folder + "/ca", "Bench CA");
  authority.Issue("server", "/CN=bench server", "IP:127.0.0.1");
  authority.Issue("client", "/CN=bench client");
  setenv("IPC2_RUNTIME_DIR", (children.folder + "/run").c_str(), 1);
  setenv("IPC2_TLS_CA", authority.Certificate("ca").c_str(), 1);

  // The server's port: one the system has just given out, free again for the server.
  int port = 0;
  int probe = ListenOnLoopback(port);
  if (probe < 0) return 1;
  close(probe);
  const std::string address = "tls://127.0.0.1:" + std::to_string(port);

  int echoPort = 0;
  int listening = ListenOnLoopback(echoPort);
  if (listening < 0) return 1;
  pid_t echo = fork();
  if (echo == 0) {
    // Both loops in one child, each on a thread of its own: the benchmark uses one at a time.
    // The parent connects the blocking reader's socket first, and accepts come in that order.
    int blocking = accept(listening, nullptr, nullptr);
    int polled = accept(listening, nullptr, nullptr);
    int secured = accept(listening, nullptr, nullptr);
    SSL_CTX* context = BareContext(true, authority);
    std::thread waited([polled] { EpollEchoLoop(polled); });
    std::thread bare([secured, context] { BareTlsEchoLoop(secured, context); });
    EchoLoop(blocking);
    waited.join();
    bare.join();
    _exit(0);
  }
  children.pids.push_back(echo);
  close(listening);

  pid_t server = fork();
  if (server == 0) {
    setenv("IPC2_LISTEN", address.c_str(), 1);
    setenv("IPC2_TLS_CERT", authority.Certificate("server").c_str(), 1);
    setenv("IPC2_TLS_KEY", authority.Key("server").c_str(), 1);
    BenchServer::Serve();
    _exit(0);
  }
  children.pids.push_back(server);

  setenv("IPC2_CONNECT", address.c_str(), 1);
  setenv("IPC2_TLS_CERT", authority.Certificate("client").c_str(), 1);
  setenv("IPC2_TLS_KEY", authority.Key("client").c_str(), 1);
  echoFd = ConnectToLoopback(echoPort);
  if (echoFd >= 0) children.fds.push_back(echoFd);
  epollEchoFd = ConnectToLoopback(echoPort);
  if (epollEchoFd >= 0) children.fds.push_back(epollEchoFd);
  int bareFd = ConnectToLoopback(echoPort);
  if (bareFd >= 0) children.fds.push_back(bareFd);
  SSL_CTX* bareContext = BareContext(false, authority);
  bareTls = bareFd >= 0 ? BareSession(bareContext, bareFd, false) : nullptr;
  std::shared_ptr<accounti::IAccountService> service = accounti_bench::ConnectWithin(std::chrono::seconds(10));
  if (echoFd < 0 || epollEchoFd < 0 || bareTls == nullptr || !service) {
    std::fprintf(stderr, "no server or echo reachable\n");
    return 1;
  }
  session = service->registerClient("bench");

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  session.reset();
  service.reset();
  SSL_free(bareTls);
  SSL_CTX_free(bareContext);
  return 0;
}
