// What the call tap costs a ping: the same server three times, each in a forked child of its
// own runtime folder, one without the tap (IPC2_CALL_MONITOR=off), one with it and nobody
// watching, one with a monitor attached that this process reads (and drops) as it goes. The
// parent reaches each over its socket only.
//
// Figures are ratios of blocks of pings taken in turn within one run (this machine's speed
// drifts too much for figures of different runs to compare): tapped_over_untapped is what the
// tap costs when nobody watches, watched_over_unwatched what a monitor attached costs the calls.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ipc2/CallMonitorClient.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "BenchServer.h"

namespace accounti = zam::iface::accounti;
using accounti_bench::BenchServer;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kBlockPings = 2000;
constexpr int kBlockPairs = 40;

enum Server { kUntapped, kTapped, kWatched, kServers };
const char* const kFolders[kServers] = {"untapped", "tapped", "watched"};

struct Setup {
  std::string root;
  pid_t servers[kServers] = {-1, -1, -1};
  std::shared_ptr<accounti::IAccountService> services[kServers];
  std::shared_ptr<accounti::IServerSession> sessions[kServers];
  int monitorFd = -1;
  std::atomic<bool> stop{false};
  std::thread reader;

  ~Setup() {
    stop.store(true);
    if (reader.joinable()) reader.join();
    if (monitorFd >= 0) close(monitorFd);
    for (auto& session : sessions) session.reset();
    for (auto& service : services) service.reset();
    for (pid_t pid : servers) {
      if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
    }
    if (!root.empty() && std::system(("rm -rf '" + root + "'").c_str()) != 0) {
      std::fprintf(stderr, "could not remove %s\n", root.c_str());
    }
  }
  std::string Folder(Server server) const { return root + "/" + kFolders[server]; }
};

Setup* setup = nullptr;

// Reads the monitor's lines as they come, as a watching administrator's tool would.
void ReadMonitor(int fd, const std::atomic<bool>& stop) {
  char chunk[64 * 1024];
  while (!stop.load()) {
    pollfd watch{fd, POLLIN, 0};
    if (poll(&watch, 1, 100) <= 0) continue;
    if (read(fd, chunk, sizeof chunk) <= 0) return;
  }
}

std::optional<double> BlockMeanMicros(accounti::IServerSession& session) {
  auto start = Clock::now();
  for (int i = 0; i < kBlockPings; ++i) session.ping();
  // A ping's void result cannot tell a lost connection; a method with a result can.
  if (!session.getVerificationLevel()) return std::nullopt;
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kBlockPings;
}

double Median(std::vector<double> values) {
  auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  return *middle;
}

// Blocks of pings to first and second in turn; counters: the medians of their means and of
// the ratio second over first within each pair.
void Beside(benchmark::State& state, Server first, Server second, const char* firstName, const char* secondName,
            const char* ratioName) {
  std::vector<double> firsts;
  std::vector<double> seconds;
  std::vector<double> ratios;
  bool firstFirst = true;
  for (auto _ : state) {
    // Which goes first changes every pair, so that neither gains from its place.
    std::optional<double> a;
    std::optional<double> b;
    if (firstFirst) {
      a = BlockMeanMicros(*setup->sessions[first]);
      b = BlockMeanMicros(*setup->sessions[second]);
    } else {
      b = BlockMeanMicros(*setup->sessions[second]);
      a = BlockMeanMicros(*setup->sessions[first]);
    }
    firstFirst = !firstFirst;
    if (!a || !b) {
      state.SkipWithError("a server is gone");
      return;
    }
    firsts.push_back(*a);
    seconds.push_back(*b);
    ratios.push_back(*b / *a);
  }
  state.counters[firstName] = Median(firsts);
  state.counters[secondName] = Median(seconds);
  state.counters[ratioName] = Median(ratios);
}

void BM_PingTappedBesideUntapped(benchmark::State& state) {
  Beside(state, kUntapped, kTapped, "untapped_us", "tapped_us", "tapped_over_untapped");
}
BENCHMARK(BM_PingTappedBesideUntapped)->Iterations(kBlockPairs)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PingWatchedBesideUnwatched(benchmark::State& state) {
  Beside(state, kTapped, kWatched, "unwatched_us", "watched_us", "watched_over_unwatched");
}
BENCHMARK(BM_PingWatchedBesideUnwatched)->Iterations(kBlockPairs)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  char pattern[] = "/tmp/accounti-tap-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  Setup owned;
  owned.root = pattern;
  for (int server = 0; server < kServers; ++server) {
    owned.servers[server] = fork();
    if (owned.servers[server] == 0) {
      setenv("IPC2_RUNTIME_DIR", owned.Folder(static_cast<Server>(server)).c_str(), 1);
      setenv("IPC2_CALL_MONITOR", server == kUntapped ? "off" : "on", 1);
      BenchServer::Serve();
      _exit(0);
    }
  }
  setenv("IPC2_TRANSPORT", "socket", 1);
  for (int server = 0; server < kServers; ++server) {
    setenv("IPC2_RUNTIME_DIR", owned.Folder(static_cast<Server>(server)).c_str(), 1);
    owned.services[server] = accounti_bench::ConnectWithin(std::chrono::seconds(10));
    if (!owned.services[server]) {
      std::fprintf(stderr, "the %s server cannot be reached\n", kFolders[server]);
      return 1;
    }
    owned.sessions[server] = owned.services[server]->registerClient("bench");
  }
  setenv("IPC2_RUNTIME_DIR", owned.Folder(kWatched).c_str(), 1);
  std::string problem;
  owned.monitorFd = zam::proglibs::ipc2::CallMonitorClient::Open("ACCOUNTI", "monitor json", problem);
  if (owned.monitorFd < 0) {
    std::fprintf(stderr, "no monitor: %s\n", problem.c_str());
    return 1;
  }
  // Measured once the monitor watches: its first line is the event of a ping.
  bool watching = false;
  for (int attempt = 0; attempt < 100 && !watching; ++attempt) {
    owned.sessions[kWatched]->ping();
    pollfd watch{owned.monitorFd, POLLIN, 0};
    watching = poll(&watch, 1, 100) > 0;
  }
  if (!watching) {
    std::fprintf(stderr, "the monitor sends nothing\n");
    return 1;
  }
  owned.reader = std::thread(ReadMonitor, owned.monitorFd, std::cref(owned.stop));
  setup = &owned;

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  setup = nullptr;
  return 0;
}
