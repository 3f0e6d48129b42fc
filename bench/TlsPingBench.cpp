// Pings over TLS on the loopback address beside a raw TCP ping-pong of the same bytes, also on
// the loopback address: what the TLS session (records, encryption, its lock) and the runtime
// cost a call over the bare TCP round trip.
//
// The process makes a test authority and certificates with the openssl tool, then forks a server
// child that registers an IAccountService listening on tls://127.0.0.1 (IPC2_LISTEN), and an echo
// child that answers on a TCP socket; the parent dials the server with IPC2_CONNECT.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "BenchServer.h"
#include "TestAuthority.h"

namespace accounti = zam::iface::accounti;
using accounti_bench::BenchServer;

namespace {

using Clock = std::chrono::steady_clock;

// The plain bytes of one ping: the frame of a 9-byte request and the frame of an empty reply
// (the frame header is 13 bytes).
constexpr std::size_t kPingRequestBytes = 13 + 9;
constexpr std::size_t kPingReplyBytes = 13;
constexpr int kBlockRoundTrips = 2000;
constexpr int kBlockPairs = 21;

int echoFd = -1;  // the parent's TCP socket to the echo child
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
void EchoLoop(int listening) {
  int fd = accept(listening, nullptr, nullptr);
  if (fd < 0) return;
  SendAtOnce(fd);
  std::array<char, kPingRequestBytes> request{};
  std::array<char, kPingReplyBytes> reply{};
  for (;;) {
    std::size_t got = 0;
    while (got < request.size()) {
      ssize_t n = read(fd, request.data() + got, request.size() - got);
      if (n <= 0) return;
      got += static_cast<std::size_t>(n);
    }
    if (write(fd, reply.data(), reply.size()) != static_cast<ssize_t>(reply.size())) return;
  }
}

bool RawRoundTrip() {
  std::array<char, kPingRequestBytes> request{};
  std::array<char, kPingReplyBytes> reply{};
  if (write(echoFd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) return false;
  std::size_t got = 0;
  while (got < reply.size()) {
    ssize_t n = read(echoFd, reply.data() + got, reply.size() - got);
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

double Median(std::vector<double> values) {
  auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  return *middle;
}

template <class RoundTrip>
std::optional<double> BlockMeanMicros(RoundTrip roundTrip) {
  auto start = Clock::now();
  for (int i = 0; i < kBlockRoundTrips; ++i) {
    if (!roundTrip()) return std::nullopt;
  }
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kBlockRoundTrips;
}

// A block of raw TCP round trips and a block of TLS pings in turn, each block timed, as in
// RoundTripBench's BM_PingBesideRaw: on a machine whose speed drifts, only measures taken side by
// side compare. Counters: the medians of the blocks' mean round trips in microseconds, and of
// the ratio within each pair.
void BM_TlsPingBesideRawTcp(benchmark::State& state) {
  std::vector<double> raw;
  std::vector<double> ping;
  std::vector<double> ratio;
  for (auto _ : state) {
    std::optional<double> rawMicros = BlockMeanMicros(RawRoundTrip);
    if (!rawMicros) {
      state.SkipWithError("the echo child is gone");
      return;
    }
    std::optional<double> pingMicros = BlockMeanMicros([] {
      session->ping();
      return true;
    });
    // A ping cannot tell a lost connection; a method with a result can.
    if (!pingMicros || !session->getVerificationLevel()) {
      state.SkipWithError("the server is gone");
      return;
    }
    raw.push_back(*rawMicros);
    ping.push_back(*pingMicros);
    ratio.push_back(*pingMicros / *rawMicros);
  }
  state.counters["raw_tcp_us"] = Median(raw);
  state.counters["tls_ping_us"] = Median(ping);
  state.counters["tls_ping_over_raw_tcp"] = Median(ratio);
}
BENCHMARK(BM_TlsPingBesideRawTcp)->Iterations(kBlockPairs)->Unit(benchmark::kMillisecond)->UseRealTime();

struct Children {
  std::vector<pid_t> pids;
  std::string folder;
  ~Children() {
    for (pid_t pid : pids) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    std::string command = "rm -rf '" + folder + "'";
    if (!folder.empty() && std::system(command.c_str()) != 0) {
      std::fprintf(stderr, "could not remove %s\n", folder.c_str());
    }
  }
};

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
    EchoLoop(listening);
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
  std::shared_ptr<accounti::IAccountService> service = accounti_bench::ConnectWithin(std::chrono::seconds(10));
  if (echoFd < 0 || !service) {
    std::fprintf(stderr, "no server or echo reachable\n");
    return 1;
  }
  session = service->registerClient("bench");

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  session.reset();
  service.reset();
  close(echoFd);
  return 0;
}
