// A ping through the example server's own code (its AccountServer and sessions, each call
// written by its CallLog into /dev/null) beside a ping through the bare runtime (BenchServer,
// whose methods do nothing), both between two processes over the socket transport.
//
// The process forks three servers, each registered in a runtime directory of its own: the
// bare one, the example server, and the example server with --quiet (no log line), so that
// what the log costs shows apart from what the sessions cost. The parent reaches each through
// its socket only (IPC2_TRANSPORT=socket).
#include <accounti/accounti.h>

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "BenchServer.h"
#include "BenchSupport.h"
#include "ServerInstance.h"
#include "ServerOptions.h"

namespace accounti = zam::iface::accounti;

namespace {

using accounti_bench::Children;
using accounti_bench::Median;

// Pings in one timed block: long enough that a block's mean is steady, short enough that
// blocks of the three kinds alternate many times within a run.
constexpr int kBlockPings = 2000;

// The example server as accounti-server runs it, its log on /dev/null instead of stderr.
[[noreturn]] void ServeExample(const std::string& dataDirectory, bool quiet) {
  std::ofstream sink("/dev/null");
  accounti_server::ServerOptions options;
  options.dataDirectory = dataDirectory;
  options.quiet = quiet;
  try {
    std::unique_ptr<accounti_server::ServerInstance> instance = accounti_server::ServerInstance::Start(options, sink);
    pause();  // until the parent ends the child
  } catch (const std::exception& error) {
    std::fprintf(stderr, "the example server did not start: %s\n", error.what());
  }
  _exit(1);
}

// Forks a child that serves in runtimeDir; serve never returns.
template <class Serve>
pid_t Fork(const std::string& runtimeDir, Serve serve) {
  pid_t pid = fork();
  if (pid == 0) {
    setenv("IPC2_RUNTIME_DIR", runtimeDir.c_str(), 1);
    serve();
    _exit(0);
  }
  return pid;
}

std::shared_ptr<accounti::IServerSession> SessionIn(const std::string& runtimeDir) {
  setenv("IPC2_RUNTIME_DIR", runtimeDir.c_str(), 1);
  std::shared_ptr<accounti::IAccountService> service = accounti_bench::ConnectWithin(std::chrono::seconds(10));
  if (!service) {
    std::fprintf(stderr, "no server reachable in %s\n", runtimeDir.c_str());
    return nullptr;
  }
  // The session keeps its connection.
  return service->registerClient("bench");
}

struct Sessions {
  std::shared_ptr<accounti::IServerSession> bare;
  std::shared_ptr<accounti::IServerSession> server;
  std::shared_ptr<accounti::IServerSession> quiet;
};

Sessions* sessions = nullptr;

// The mean of one block of pings, in microseconds. Unchecked: the example server's session
// keeps a real verification level, so that call tells nothing of the connection here.
double BlockMicros(accounti::IServerSession& session) {
  auto ping = [&session] {
    session.ping();
    return true;
  };
  return *accounti_bench::BlockMeanMicros(ping, kBlockPings);
}

// Each iteration is one block of each kind in turn (bare, server, quiet): on a machine whose
// speed drifts from one second to the next, only blocks timed side by side compare.
// Counters: the medians of the block means in microseconds, and their ratios.
void BM_ServerPingBesideBare(benchmark::State& state) {
  // The first calls of each connection (threads started, buffers grown) are not timed.
  BlockMicros(*sessions->bare);
  BlockMicros(*sessions->server);
  BlockMicros(*sessions->quiet);
  std::vector<double> bare;
  std::vector<double> server;
  std::vector<double> quiet;
  for (auto _ : state) {
    bare.push_back(BlockMicros(*sessions->bare));
    server.push_back(BlockMicros(*sessions->server));
    quiet.push_back(BlockMicros(*sessions->quiet));
  }
  double bareMedian = Median(bare);
  double serverMedian = Median(server);
  double quietMedian = Median(quiet);
  state.counters["bare_us"] = bareMedian;
  state.counters["server_us"] = serverMedian;
  state.counters["quiet_us"] = quietMedian;
  state.counters["server_over_bare"] = serverMedian / bareMedian;
  state.counters["quiet_over_bare"] = quietMedian / bareMedian;
  state.SetItemsProcessed(state.iterations() * 3 * kBlockPings);
}
BENCHMARK(BM_ServerPingBesideBare)->Iterations(25)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  char pattern[] = "/tmp/accounti-server-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  Children children;
  children.folder = pattern;
  const std::string bareDir = children.folder + "/bare";
  const std::string serverDir = children.folder + "/server";
  const std::string quietDir = children.folder + "/quiet";

  // Before any thread of this process: a forked child has only the thread that forked.
  children.pids.push_back(Fork(bareDir, [] { accounti_bench::BenchServer::Serve(); }));
  children.pids.push_back(Fork(serverDir, [&] { ServeExample(children.folder + "/server-data", false); }));
  children.pids.push_back(Fork(quietDir, [&] { ServeExample(children.folder + "/quiet-data", true); }));

  // The parent reaches the servers only through their sockets.
  setenv("IPC2_TRANSPORT", "socket", 1);
  Sessions connected{SessionIn(bareDir), SessionIn(serverDir), SessionIn(quietDir)};
  if (!connected.bare || !connected.server || !connected.quiet) return 1;
  sessions = &connected;

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  sessions = nullptr;
  return 0;
}
