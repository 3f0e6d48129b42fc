// Round trips between two processes: a raw socketpair ping-pong of the bytes a ping costs on the
// wire (the floor), then calls through the module over the runtime's socket transport, whose
// lanes move into shared memory by default; the *ShmBesideSocket benchmarks measure both kinds
// of lane, and the floor, in the same run.
//
// The process forks a server child that registers an IAccountService in a private runtime
// directory, and an echo child that answers on kMostThreads socketpairs, a thread each; the
// parent connects to the server through the socket only (IPC2_TRANSPORT=socket).
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "BenchServer.h"
#include "BenchSupport.h"

namespace accounti = zam::iface::accounti;
using accounti_bench::BenchServer;

namespace {

using accounti_bench::BlockMeanMicros;
using accounti_bench::Children;
using accounti_bench::Clock;
using accounti_bench::ConnectWithin;
using accounti_bench::Median;
using accounti_bench::SideBySide;

using accounti_bench::Figures;
using accounti_bench::kFrameHeaderBytes;
using accounti_bench::kPingReplyBytes;
using accounti_bench::kPingRequestBytes;

// The most threads a benchmark calls from at once, each on its own connection or socketpair.
constexpr std::size_t kMostThreads = 16;

Children* children = nullptr;

struct Client {
  std::shared_ptr<accounti::IAccountService> service;
  std::shared_ptr<accounti::IServerSession> session;
  std::shared_ptr<accounti::ISettings> settings;
};

// A connection of its own, with IPC2_SHM set to shm while it connects (null: as the process has it).
Client Connected(const char* shm = nullptr) {
  if (shm != nullptr) setenv("IPC2_SHM", shm, 1);
  Client made;
  made.service = ConnectWithin(std::chrono::seconds(10));
  if (shm != nullptr) unsetenv("IPC2_SHM");
  if (!made.service) {
    std::fprintf(stderr, "no server reachable\n");
    std::exit(1);
  }
  made.session = made.service->registerClient("bench");
  made.settings = made.service->getSettingsServer("bench");
  return made;
}

Client& Shared() {
  static Client client = Connected();
  return client;
}

// Two more connections, made on first use: one whose lanes move into shared memory, one whose
// lanes stay on their sockets.
Client& OverSharedMemory() {
  static Client client = Connected("auto");
  return client;
}
Client& OverSockets() {
  static Client client = Connected("off");
  return client;
}

// The session of connection number index (below kMostThreads), each its own connection, made on
// first use and kept for the rest of the run; empty when the server cannot be reached.
std::shared_ptr<accounti::IServerSession> OwnSession(std::size_t index) {
  static std::mutex lock;
  static std::vector<Client> clients(kMostThreads);
  std::lock_guard<std::mutex> guard(lock);
  Client& mine = clients.at(index);
  if (!mine.service) {
    mine.service = ConnectWithin(std::chrono::seconds(10));
    if (mine.service) mine.session = mine.service->registerClient("bench");
  }
  return mine.session;
}

// One raw round trip with the echo child on socketpair number index, with a reply of replyBytes;
// false when it failed.
bool RawRoundTrip(std::size_t index = 0, std::uint32_t replyBytes = kPingReplyBytes) {
  return accounti_bench::RawRoundTrip(children->fds[index], kPingRequestBytes, replyBytes);
}

// A ping's void result cannot tell a lost connection; a method with a result can (it comes back
// empty, false here).
bool StillServed(accounti::IServerSession& session) { return session.getVerificationLevel(); }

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

constexpr int kBlockRoundTrips = 2000;
constexpr int kBlockPairs = 21;

// A block of raw round trips and a block of pings in turn, each block timed: on a machine whose
// speed drifts from one second to the next, only measures taken side by side compare. Whole
// blocks, not single round trips in turn: switching at every round trip slows the raw one (by
// about a third where measured), which would flatter the ratio.
// Each iteration is one pair of blocks, and there are always kBlockPairs of them. Counters: the
// medians of the blocks' mean round trips in microseconds, and of the ratio within each pair.
void BM_PingBesideRaw(benchmark::State& state) {
  accounti_bench::PingBesideRaw(state, *Shared().session, [] { return RawRoundTrip(); }, kBlockRoundTrips, "raw_us",
                                "ping_us", "ping_over_raw");
}
BENCHMARK(BM_PingBesideRaw)->Iterations(kBlockPairs)->Unit(benchmark::kMillisecond)->UseRealTime();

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

// Blocks of pings and of getSetting calls of 100 items in turn, as in BM_PingBesideRaw: what the
// items cost a round trip beyond the call itself. Beside them, blocks of raw round trips with a
// reply of a ping's bytes and with a reply of the items' bytes: what carrying those bytes costs
// the kernel alone, the floor of that difference. Counters: the medians of the blocks' mean
// round trips in microseconds, and of the differences within each iteration.
void BM_GetSettingBesidePing(benchmark::State& state) {
  auto session = Shared().session;
  auto settings = Shared().settings;
  const accounti::SettingKeys keys;
  const auto replyBytes =
      static_cast<std::uint32_t>(kFrameHeaderBytes + accounti::SettingItemsMarshaller::SizeOf(settings->getSetting(keys)));
  SideBySide measured;
  SideBySide raw;
  for (auto _ : state) {
    std::optional<double> rawPing = BlockMeanMicros([] { return RawRoundTrip(); }, kBlockRoundTrips);
    std::optional<double> rawItems = BlockMeanMicros([&] { return RawRoundTrip(0, replyBytes); }, kBlockRoundTrips);
    if (!rawPing || !rawItems) {
      state.SkipWithError("the echo child is gone");
      return;
    }
    std::optional<double> ping = accounti_bench::PingBlockMeanMicros(*session, kBlockRoundTrips);
    // A lost connection answers getSetting with no items.
    std::optional<double> getSetting =
        BlockMeanMicros([&] { return settings->getSetting(keys).size() == 100; }, kBlockRoundTrips);
    if (!ping || !getSetting) {
      state.SkipWithError("the server is gone");
      return;
    }
    measured.Add(*ping, *getSetting, *getSetting - *ping);
    raw.Add(*rawPing, *rawItems, *rawItems - *rawPing);
  }
  measured.Report(state, "ping_us", "getsetting_us", "getsetting_minus_ping_us");
  raw.Report(state, "raw_us", "raw_items_us", "raw_items_minus_raw_us");
  state.counters["reply_bytes"] = replyBytes;
}
BENCHMARK(BM_GetSettingBesidePing)->Iterations(kBlockPairs)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PingThreadsOneConnection(benchmark::State& state) {
  auto session = Shared().session;
  for (auto _ : state) session->ping();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PingThreadsOneConnection)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

void BM_PingThreadsOwnConnections(benchmark::State& state) {
  auto session = OwnSession(static_cast<std::size_t>(state.thread_index()));
  if (!session) {
    state.SkipWithError("no connection");
    return;
  }
  for (auto _ : state) session->ping();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PingThreadsOwnConnections)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

constexpr auto kPhase = std::chrono::milliseconds(100);
constexpr int kPhasePairs = 11;
using accounti_bench::CallsPerSecond;

// range(0) threads, each on its own connection, beside as many threads each on its own raw
// socketpair: a phase of kPhase with every thread on raw round trips, then one with every thread
// on pings, in turn (as in BM_PingBesideRaw, and for the same reasons). Each iteration is one pair
// of phases, and there are always kPhasePairs of them. Counters: the medians of the calls per
// second of all threads together, raw and ping, and of the ratio ping over raw within each pair
// (a ratio of rates: below 1 when pings are slower).
void BM_PingThreadsOwnConnectionsBesideRaw(benchmark::State& state) {
  auto threads = static_cast<std::size_t>(state.range(0));
  std::vector<std::shared_ptr<accounti::IServerSession>> sessions;
  for (std::size_t i = 0; i < threads; ++i) {
    sessions.push_back(OwnSession(i));
    if (!sessions.back()) {
      state.SkipWithError("no connection");
      return;
    }
  }
  SideBySide measured;
  for (auto _ : state) {
    std::optional<double> raw = CallsPerSecond(threads, kPhase, [](std::size_t i) { return RawRoundTrip(i); });
    if (!raw) {
      state.SkipWithError("the echo child is gone");
      return;
    }
    std::optional<double> ping = CallsPerSecond(threads, kPhase, [&](std::size_t i) {
      sessions[i]->ping();
      return true;
    });
    bool served = ping.has_value();
    for (const auto& session : sessions) served = served && StillServed(*session);
    if (!served) {
      state.SkipWithError("the server is gone");
      return;
    }
    measured.Add(*raw, *ping, *ping / *raw);
  }
  measured.Report(state, "raw_calls_per_s", "ping_calls_per_s", "ping_rate_over_raw");
}
BENCHMARK(BM_PingThreadsOwnConnectionsBesideRaw)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(4)
    ->Arg(static_cast<std::int64_t>(kMostThreads))
    ->Iterations(kPhasePairs)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The three calls the shared-memory lanes are measured with.
enum CallKind : std::int64_t { kPingCall = 0, kAccountIdCall = 1, kSettingCall = 2 };

// One call of kind over client; false when the connection was lost.
bool CallOnce(Client& client, std::int64_t kind) {
  static const accounti::SettingKeys keys;
  switch (kind) {
    case kAccountIdCall:
      return client.session->getAccountId().size() == 64;
    case kSettingCall:
      return client.settings->getSetting(keys).size() == 100;
    default:
      client.session->ping();
      return true;
  }
}

// range(0) is the call (0 ping, 1 getAccountId of 64 bytes, 2 getSetting of 100 items): a block
// of raw round trips, a block of calls over shared-memory lanes and one over socket lanes, in
// turn, as in BM_PingBesideRaw and for the same reasons. Counters: the medians of the blocks'
// mean round trips in microseconds, and of the ratios within each iteration.
void BM_CallShmBesideSocket(benchmark::State& state) {
  const std::int64_t kind = state.range(0);
  Client& shm = OverSharedMemory();
  Client& socket = OverSockets();
  Figures figures;
  for (auto _ : state) {
    std::optional<double> raw = BlockMeanMicros([] { return RawRoundTrip(); }, kBlockRoundTrips);
    std::optional<double> overShm = BlockMeanMicros([&] { return CallOnce(shm, kind); }, kBlockRoundTrips);
    std::optional<double> overSocket = BlockMeanMicros([&] { return CallOnce(socket, kind); }, kBlockRoundTrips);
    if (!raw || !overShm || !overSocket) {
      state.SkipWithError("a peer is gone");
      return;
    }
    figures.Add("raw_us", *raw);
    figures.Add("shm_us", *overShm);
    figures.Add("socket_us", *overSocket);
    figures.Add("shm_over_raw", *overShm / *raw);
    figures.Add("socket_over_raw", *overSocket / *raw);
    figures.Add("shm_over_socket", *overShm / *overSocket);
  }
  figures.Report(state);
}
BENCHMARK(BM_CallShmBesideSocket)
    ->ArgName("call")
    ->Arg(kPingCall)
    ->Arg(kAccountIdCall)
    ->Arg(kSettingCall)
    ->Iterations(kBlockPairs)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// range(0) threads calling ping on one connection over shared-memory lanes, on one over socket
// lanes, and as many threads each on its own raw socketpair: a phase of kPhase each, in turn.
// Counters: the medians of the calls per second of all threads together, and of the ratios of
// the rates within each iteration (below 1 when the first is slower).
void BM_PingThreadsShmBesideSocket(benchmark::State& state) {
  auto threads = static_cast<std::size_t>(state.range(0));
  Client& shm = OverSharedMemory();
  Client& socket = OverSockets();
  Figures figures;
  for (auto _ : state) {
    std::optional<double> raw = CallsPerSecond(threads, kPhase, [](std::size_t i) { return RawRoundTrip(i); });
    std::optional<double> overShm = CallsPerSecond(threads, kPhase, [&](std::size_t) { return CallOnce(shm, kPingCall); });
    std::optional<double> overSocket =
        CallsPerSecond(threads, kPhase, [&](std::size_t) { return CallOnce(socket, kPingCall); });
    if (!raw || !overShm || !overSocket || !StillServed(*shm.session) || !StillServed(*socket.session)) {
      state.SkipWithError("a peer is gone");
      return;
    }
    figures.Add("raw_calls_per_s", *raw);
    figures.Add("shm_calls_per_s", *overShm);
    figures.Add("socket_calls_per_s", *overSocket);
    figures.Add("shm_rate_over_raw", *overShm / *raw);
    figures.Add("shm_rate_over_socket", *overShm / *overSocket);
  }
  figures.Report(state);
}
BENCHMARK(BM_PingThreadsShmBesideSocket)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(static_cast<std::int64_t>(kMostThreads))
    ->Iterations(kPhasePairs)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  char pattern[] = "/tmp/accounti-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  Children owned;
  owned.folder = pattern;
  setenv("IPC2_RUNTIME_DIR", (owned.folder + "/run").c_str(), 1);

  std::vector<int> echoEnds;
  for (std::size_t i = 0; i < kMostThreads; ++i) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return 1;
    owned.fds.push_back(pair[0]);
    echoEnds.push_back(pair[1]);
  }
  pid_t echo = fork();
  if (echo == 0) {
    for (int fd : owned.fds) close(fd);
    std::vector<std::thread> echoes;
    for (int fd : echoEnds) echoes.emplace_back(accounti_bench::EchoLoop, fd, kPingRequestBytes, kPingReplyBytes);
    for (std::thread& echo : echoes) echo.join();
    _exit(0);
  }
  owned.pids.push_back(echo);
  for (int fd : echoEnds) close(fd);

  pid_t server = fork();
  if (server == 0) {
    for (int fd : owned.fds) close(fd);
    BenchServer::Register(std::make_shared<BenchServer>());
    pause();  // until the parent ends the child
    _exit(0);
  }
  owned.pids.push_back(server);
  // The parent reaches the server only through its socket.
  setenv("IPC2_TRANSPORT", "socket", 1);
  children = &owned;

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  children = nullptr;
  return 0;
}
