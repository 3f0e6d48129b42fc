// What the call tap costs a ping: the same server three times, each in a forked child of its
// own runtime folder, one without the tap (IPC2_CALL_MONITOR=off), one with it and nobody
// watching, one with a monitor attached that this process reads (and drops) as it goes. The
// parent reaches each over its socket only.
//
// Figures are ratios of blocks of pings taken in turn within one run (this machine's speed
// drifts too much for figures of different runs to compare): tapped_over_untapped is what the
// tap costs when nobody watches, watched_over_unwatched what a monitor attached costs the calls.
#include <benchmark/benchmark.h>
#include <ipc2/CallMonitorClient.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "BenchServer.h"
#include "BenchSupport.h"

namespace accounti = zam::iface::accounti;
using accounti_bench::BenchServer;

namespace {

constexpr int kBlockPings = 2000;
constexpr int kBlockPairs = 40;

enum Server { kUntapped, kTapped, kWatched, kServers };
const char* const kFolders[kServers] = {"untapped", "tapped", "watched"};

// The servers' children and their root folder, and what this process holds of them. The
// connections and the monitor's reader end before the children do.
struct Setup {
  accounti_bench::Children children;  // first, so that it is destroyed last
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
  }
  std::string Folder(Server server) const { return children.folder + "/" + kFolders[server]; }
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

// Blocks of pings to first and second in turn; counters: the medians of their means and of
// the ratio second over first within each pair.
void Beside(benchmark::State& state, Server first, Server second, const char* firstName, const char* secondName,
            const char* ratioName) {
  accounti_bench::SideBySide measured;
  bool firstFirst = true;
  for (auto _ : state) {
    // Which goes first changes every pair, so that neither gains from its place.
    std::optional<double> a;
    std::optional<double> b;
    accounti_bench::InTurn(
        firstFirst, [&] { a = accounti_bench::PingBlockMeanMicros(*setup->sessions[first], kBlockPings); },
        [&] { b = accounti_bench::PingBlockMeanMicros(*setup->sessions[second], kBlockPings); });
    if (!a || !b) {
      state.SkipWithError("a server is gone");
      return;
    }
    measured.Add(*a, *b, *b / *a);
  }
  measured.Report(state, firstName, secondName, ratioName);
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
  owned.children.folder = pattern;
  for (int server = 0; server < kServers; ++server) {
    pid_t pid = fork();
    if (pid == 0) {
      setenv("IPC2_RUNTIME_DIR", owned.Folder(static_cast<Server>(server)).c_str(), 1);
      setenv("IPC2_CALL_MONITOR", server == kUntapped ? "off" : "on", 1);
      BenchServer::Serve();
      _exit(0);
    }
    owned.children.pids.push_back(pid);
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
