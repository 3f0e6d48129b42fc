// Round trips between two processes: a raw socketpair ping-pong of the bytes a ping costs on the
// wire (the floor), then calls through the module over the runtime's socket transport.
//
// The process forks a server child that registers an IAccountService in a private runtime
// directory; the parent connects through the socket only (IPC2_TRANSPORT=socket).
#include <accounti/accounti.h>

#include <benchmark/benchmark.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BenchServer.h"

namespace accounti = zam::iface::accounti;

namespace {

using accounti_bench::BenchServer;
using accounti_bench::ConnectWithin;

// The bytes of one ping on the wire: the frame of a 9-byte request, and the frame of an empty
// reply. Taken from the socket transport's frame header (kFrameHeaderBytes there).
constexpr std::size_t kFrameHeaderBytes = 13;
constexpr std::size_t kPingRequestBytes = kFrameHeaderBytes + 9;
constexpr std::size_t kPingReplyBytes = kFrameHeaderBytes;

// The raw floor: a child that answers every request of kPingRequestBytes with kPingReplyBytes.
void EchoLoop(int fd) {
  std::array<char, kPingRequestBytes> request{};
  std::array<char, kPingReplyBytes> reply{};
  for (;;) {
    std::size_t got = 0;
    while (got < request.size()) {
      ssize_t n = read(fd, request.data() + got, request.size() - got);
      if (n <= 0) _exit(0);
      got += static_cast<std::size_t>(n);
    }
    if (write(fd, reply.data(), reply.size()) != static_cast<ssize_t>(reply.size())) _exit(0);
  }
}

struct Children {
  pid_t server = -1;
  pid_t echo = -1;
  int echoFd = -1;
  std::string runtimeDir;

  ~Children() {
    for (pid_t pid : {server, echo}) {
      if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
    }
    if (!runtimeDir.empty()) {
      std::string command = "rm -rf '" + runtimeDir + "'";
      if (std::system(command.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", runtimeDir.c_str());
    }
  }
};

Children* children = nullptr;

struct Client {
  std::shared_ptr<accounti::IAccountService> service;
  std::shared_ptr<accounti::IServerSession> session;
  std::shared_ptr<accounti::ISettings> settings;
};

Client& Shared() {
  static Client client = [] {
    Client made;
    made.service = ConnectWithin(std::chrono::seconds(10));
    if (!made.service) {
      std::fprintf(stderr, "no server reachable\n");
      std::exit(1);
    }
    made.session = made.service->registerClient("bench");
    made.settings = made.service->getSettingsServer("bench");
    return made;
  }();
  return client;
}

// One raw round trip with the echo child; false when the socket failed.
bool RawRoundTrip() {
  std::array<char, kPingRequestBytes> request{};
  std::array<char, kPingReplyBytes> reply{};
  if (write(children->echoFd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) return false;
  std::size_t got = 0;
  while (got < reply.size()) {
    ssize_t n = read(children->echoFd, reply.data() + got, reply.size() - got);
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

void BM_RawSocketpairPingPong(benchmark::State& state) {
  for (auto _ : state) {
    if (!RawRoundTrip()) {
      state.SkipWithError("the echo child is gone");
      return;
    }
  }
}
BENCHMARK(BM_RawSocketpairPingPong);

void BM_Ping(benchmark::State& state) {
  auto session = Shared().session;
  for (auto _ : state) session->ping();
}
BENCHMARK(BM_Ping);

// A raw round trip and a ping in turn, each timed: on a machine whose speed drifts from one
// second to the next, only measures taken side by side compare. Counters: the medians in
// microseconds and their ratio.
void BM_PingBesideRaw(benchmark::State& state) {
  auto session = Shared().session;
  using Clock = std::chrono::steady_clock;
  std::vector<double> raw;
  std::vector<double> ping;
  for (auto _ : state) {
    auto start = Clock::now();
    if (!RawRoundTrip()) {
      state.SkipWithError("the echo child is gone");
      return;
    }
    auto middle = Clock::now();
    session->ping();
    auto end = Clock::now();
    raw.push_back(std::chrono::duration<double, std::micro>(middle - start).count());
    ping.push_back(std::chrono::duration<double, std::micro>(end - middle).count());
  }
  auto median = [](std::vector<double>& values) {
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2), values.end());
    return values[values.size() / 2];
  };
  if (raw.empty()) return;
  double rawMedian = median(raw);
  double pingMedian = median(ping);
  state.counters["raw_us"] = rawMedian;
  state.counters["ping_us"] = pingMedian;
  state.counters["ping_over_raw"] = pingMedian / rawMedian;
}
BENCHMARK(BM_PingBesideRaw);

void BM_GetAccountId64Bytes(benchmark::State& state) {
  auto session = Shared().session;
  for (auto _ : state) benchmark::DoNotOptimize(session->getAccountId());
}
BENCHMARK(BM_GetAccountId64Bytes);

void BM_GetSetting100Items(benchmark::State& state) {
  auto settings = Shared().settings;
  accounti::SettingKeys keys;
  for (auto _ : state) benchmark::DoNotOptimize(settings->getSetting(keys));
}
BENCHMARK(BM_GetSetting100Items);

void BM_PingThreadsOneConnection(benchmark::State& state) {
  auto session = Shared().session;
  for (auto _ : state) session->ping();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PingThreadsOneConnection)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

void BM_PingThreadsOwnConnections(benchmark::State& state) {
  static std::mutex lock;
  static std::vector<Client> clients(64);
  std::shared_ptr<accounti::IServerSession> session;
  {
    std::lock_guard<std::mutex> guard(lock);
    Client& mine = clients[static_cast<std::size_t>(state.thread_index())];
    if (!mine.service) {
      mine.service = ConnectWithin(std::chrono::seconds(10));
      if (mine.service) mine.session = mine.service->registerClient("bench");
    }
    session = mine.session;
  }
  if (!session) {
    state.SkipWithError("no connection");
    return;
  }
  for (auto _ : state) session->ping();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PingThreadsOwnConnections)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  char pattern[] = "/tmp/accounti-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  Children owned;
  owned.runtimeDir = pattern;
  setenv("IPC2_RUNTIME_DIR", (owned.runtimeDir + "/run").c_str(), 1);

  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return 1;
  owned.echo = fork();
  if (owned.echo == 0) {
    close(pair[0]);
    EchoLoop(pair[1]);
  }
  close(pair[1]);
  owned.echoFd = pair[0];

  owned.server = fork();
  if (owned.server == 0) {
    BenchServer::Serve();
    _exit(0);
  }
  // The parent reaches the server only through its socket.
  setenv("IPC2_TRANSPORT", "socket", 1);
  children = &owned;

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  children = nullptr;
  return 0;
}
