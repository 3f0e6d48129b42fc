// What idle clients cost a server, and what they do to the clients that call beside them.
//
// For each N (--clients=0,1000,10000 or ACCOUNTI_SCALE_CLIENTS; the default 0, 1000 and 10000),
// two servers run, each a process of its own in a runtime folder of its own (this program run
// again with "serve" first): the loaded one, to which N idle clients connect, and the alone one,
// to which none do. The idle clients are held by holder processes (this program run again with
// "hold" first), at most kClientsPerHolder each, so that no client process runs out of
// descriptors; each idle client makes a session, hands the server a callback object and makes
// one call, so that every lane it uses is open. The holders connect their clients one after
// another; the first client that cannot be connected (the server full, its descriptors spent)
// ends the connecting, and the measures go on at the number reached.
//
// Every process raises its soft descriptor limit to the hard one. Every wait is bounded: a
// holder's connect by IPC2_CONNECT_TIMEOUT_MS, its calls by IPC2_CALL_TIMEOUT_MS, the parent's
// wait for a holder's answer by kHolderStartPatience and kHolderConnectPatience, the whole of one
// N by a Watchdog; the children end with the parent (PR_SET_PDEATHSIG) and when their stdin
// closes.
//
// Counters, per N (before: the loaded server with only this process's two clients, read just before
// the idle clients connect; after: read once they are all connected):
//   clients_reached, client_refused (1 when the next client was refused), connect_s (the time
//   the reached clients took to connect, one after another);
//   server_threads, server_rss_kb, server_fds (after) and *_before, and threads_per_client,
//   kb_per_client, fds_per_client ((after - before) / clients_reached); server_rss_kb_rested and
//   kb_per_client_rested, read once the idle clients' lanes have rested; the holders' threads and
//   descriptors per client (holder_threads_per_client, holder_fds_per_client);
//   ping_us and alone_ping_us, the medians of blocks of kBlockPings pings of this process's client
//   on the loaded and on the alone server, in turn, and ping_over_alone, the median ratio within
//   each pair of blocks;
//   calls_per_s and alone_calls_per_s, kActiveThreads threads calling ping on one connection of
//   the loaded and of the alone server, phases of kPhase in turn, and calls_over_alone.
#include <accounti/accounti.h>
#include <ipc2/Connector.h>

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "BenchServer.h"
#include "BenchSupport.h"
#include "IdleClients.h"
#include "ProcessFigures.h"

namespace accounti = zam::iface::accounti;
namespace ipc2 = zam::proglibs::ipc2;

namespace {

using accounti_bench::Clock;
using testing_support::ProcessFigures;
using testing_support::RaiseDescriptorLimit;
using testing_support::ReadProcessFigures;
using testing_support::SettledProcessFigures;

constexpr int kClientsPerHolder = 500;
// Long enough for a lane to rest: the runtime gives back a lane's pages after half a second
// without frames.
constexpr auto kRestWait = std::chrono::milliseconds(2500);
constexpr std::size_t kActiveThreads = 16;
constexpr int kBlockPings = 2000;
constexpr int kBlockPairs = 21;
constexpr auto kPhase = std::chrono::milliseconds(100);
constexpr int kPhasePairs = 11;
// A holder's bounds: its connect (the server's hello) and its calls. A server whose descriptors
// are spent leaves a new client's socket unanswered in its backlog: that client waits this long.
constexpr const char* kHolderConnectTimeoutMs = "3000";
constexpr const char* kHolderCallTimeoutMs = "10000";
// The parent's wait for a holder's answer: its ready line, or the end of its connecting.
constexpr auto kHolderStartPatience = std::chrono::seconds(20);
constexpr auto kHolderConnectPatience = std::chrono::seconds(120);
// The longest one N may take from its servers' start to their end. This process's own calls use
// the default settings (no call timeout), to measure what a client gets by default: should a
// server stop answering them, the watchdog ends the run.
constexpr auto kRunPatience = std::chrono::minutes(5);

std::string self;

// --- the server's side ---------------------------------------------------------------------

// A BenchServer that keeps the callback objects its clients hand it, as a real server does.
class ScaleServer : public accounti_bench::BenchServer {
 public:
  void addClientSession(std::shared_ptr<accounti::IClientSession> session) override {
    std::lock_guard<std::mutex> guard(lock_);
    sessions_.push_back(std::move(session));
  }
  void removeClientSession(std::shared_ptr<accounti::IClientSession> session) override {
    std::vector<std::shared_ptr<accounti::IClientSession>> removed;
    {
      std::lock_guard<std::mutex> guard(lock_);
      auto kept = std::partition(sessions_.begin(), sessions_.end(),
                                 [&session](const auto& held) { return held != session; });
      removed.assign(kept, sessions_.end());
      sessions_.erase(kept, sessions_.end());
    }
    // The proxies are let go of here, outside the lock.
  }

 private:
  std::mutex lock_;
  std::vector<std::shared_ptr<accounti::IClientSession>> sessions_;
};

// Waits until stdin closes (the parent let go of it, or ended).
[[noreturn]] void AwaitParentsEnd() {
  char sink[64];
  while (read(0, sink, sizeof sink) > 0) {
  }
  _exit(0);
}

[[noreturn]] void Serve(const std::string& folder) {
  RaiseDescriptorLimit();
  setenv("IPC2_RUNTIME_DIR", folder.c_str(), 1);
  // Every client here is of one user: its quotas must not be what stops them.
  setenv("IPC2_CONNECTIONS_PER_USER", "1000000", 1);
  setenv("IPC2_LANES_PER_USER", "1000000", 1);
  accounti_bench::BenchServer::Register(std::make_shared<ScaleServer>());
  AwaitParentsEnd();
}

// --- the holder's side ---------------------------------------------------------------------

class IdleCallbacks : public accounti::IClientSession {
 public:
  void notifyFlag(bool) override {}
  void notifyAccountingBehavior(accounti::AccountingBehavior) override {}
  void notifyText(const std::string&) override {}
  void notifyAccountingData(const zam::iface::accountsettings::SubmitterInfo&,
                            const zam::iface::accountsettings::AccountingStruct&) override {}
};

struct IdleClient {
  std::shared_ptr<accounti::IAccountService> service;
  std::shared_ptr<accounti::IServerSession> session;
};

// One idle client: connected, its session made, its callback object handed over, one call
// made; empty, with why, when any step failed.
std::optional<IdleClient> ConnectIdle(std::string& why) {
  IdleClient client;
  client.service = accounti::IAccountService::Connect();
  if (!client.service) {
    why = ipc2::Connector::LastConnectFailure().reason;
    return std::nullopt;
  }
  client.session = client.service->registerClient("idle");
  if (client.session) client.service->addClientSession(std::make_shared<IdleCallbacks>());
  // A call with a result: false when the connection was lost on the way.
  if (!client.session || !client.session->getVerificationLevel()) {
    why = "the connection was lost after it was made";
    return std::nullopt;
  }
  return client;
}

void Say(const std::string& line) {
  std::string text = line + "\n";
  accounti_bench::WriteAll(1, text.data(), text.size());
}

// Makes room for count descriptors in this process's table now. The kernel doubles the table as
// descriptors come, and once the process has threads each doubling waits for an RCU grace period
// (10 to 30 ms here) inside the call that made the descriptor: in a holder, the connect of every
// 256th, 512th and 1024th client. That is the cost of holding kClientsPerHolder clients in one
// process, which as many client processes of one connection each never pay; made before the
// holder has a second thread, the table waits for nothing. (A server makes its own room as it
// starts to listen.)
void ReserveDescriptors(int count) {
  const int top = ::fcntl(0, F_DUPFD_CLOEXEC, count - 1);
  if (top >= 0) ::close(top);
}

// Holds the idle clients it is asked for (HoldIdleClients) until its input ends.
[[noreturn]] void Hold(const std::string& folder) {
  RaiseDescriptorLimit();
  // Each client holds two descriptors, and makes one more for a while as it connects.
  ReserveDescriptors(4 * kClientsPerHolder + 64);
  setenv("IPC2_RUNTIME_DIR", folder.c_str(), 1);
  setenv("IPC2_TRANSPORT", "socket", 1);
  setenv("IPC2_CONNECT_TIMEOUT_MS", kHolderConnectTimeoutMs, 1);
  setenv("IPC2_CALL_TIMEOUT_MS", kHolderCallTimeoutMs, 1);
  std::vector<IdleClient> held;
  Say("ready");
  testing_support::HoldIdleClients(held, ConnectIdle);
  // The connections are not closed one by one: the server sees them end with the process.
  _exit(0);
}

// --- the parent's side ---------------------------------------------------------------------

// A child process running this program again: its pid, its stdin's write end (closing it ends
// the child) and its stdout's read end. Owned by a Children, which ends it.
struct Child {
  pid_t pid = -1;
  int input = -1;
  int output = -1;
  std::string pending;  // what was read past the last whole line
};

std::optional<Child> Start(accounti_bench::Children& owner, const char* role, const std::string& folder) {
  int in[2];
  int out[2];
  if (pipe2(in, O_CLOEXEC) != 0) return std::nullopt;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return std::nullopt;
  }
  const pid_t parent = getpid();
  Child made;
  made.pid = fork();
  if (made.pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(0);
    dup2(in[0], 0);
    dup2(out[1], 1);
    execl(self.c_str(), self.c_str(), role, folder.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  if (made.pid < 0) {
    close(in[1]);
    close(out[0]);
    return std::nullopt;
  }
  made.input = in[1];
  made.output = out[0];
  owner.pids.push_back(made.pid);
  owner.fds.push_back(made.input);
  owner.fds.push_back(made.output);
  return made;
}

// The child's next line, without its end; empty when none came within patience.
std::optional<std::string> ReadLine(Child& child, Clock::duration patience) {
  const Clock::time_point giveUp = Clock::now() + patience;
  for (;;) {
    std::size_t end = child.pending.find('\n');
    if (end != std::string::npos) {
      std::string line = child.pending.substr(0, end);
      child.pending.erase(0, end + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(giveUp - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd watch{child.output, POLLIN, 0};
    if (poll(&watch, 1, static_cast<int>(std::min<long long>(left, 1000))) <= 0) continue;
    char bytes[256];
    ssize_t got = read(child.output, bytes, sizeof bytes);
    if (got <= 0) return std::nullopt;
    child.pending.append(bytes, static_cast<std::size_t>(got));
  }
}

// This process's clients of a server in folder: one connection that pings, one that
// kActiveThreads threads call on. Apart, so that the lanes and the spinning state the threads
// leave behind on theirs do not decide how fast the lone ping is.
struct ActiveClient {
  std::shared_ptr<accounti::IAccountService> pingService;
  std::shared_ptr<accounti::IServerSession> ping;
  std::shared_ptr<accounti::IAccountService> crewService;
  std::shared_ptr<accounti::IServerSession> crew;
};

std::shared_ptr<accounti::IServerSession> SessionOf(const std::shared_ptr<accounti::IAccountService>& service) {
  std::shared_ptr<accounti::IServerSession> session;
  if (service) session = service->registerClient("active");
  if (session && !session->getVerificationLevel()) session.reset();
  return session;
}

std::optional<ActiveClient> ConnectActive(const std::string& folder) {
  setenv("IPC2_RUNTIME_DIR", folder.c_str(), 1);
  ActiveClient client;
  client.pingService = accounti_bench::ConnectWithin(std::chrono::seconds(10));
  client.ping = SessionOf(client.pingService);
  client.crewService = accounti_bench::ConnectWithin(std::chrono::seconds(10));
  client.crew = SessionOf(client.crewService);
  if (!client.ping || !client.crew) return std::nullopt;
  return client;
}

std::optional<double> ActiveCallsPerSecond(accounti::IServerSession& session) {
  return accounti_bench::CallsPerSecond(kActiveThreads, kPhase, [&session](std::size_t) {
    session.ping();
    return true;
  });
}

// The idle clients connected to the server in folder by holders started on demand.
testing_support::IdleConnecting ConnectIdleClients(accounti_bench::Children& owner, const std::string& folder,
                                                   int clients) {
  return testing_support::ConnectIdleClients(
      clients, kClientsPerHolder, [&owner, &folder]() -> std::optional<testing_support::IdleHolder> {
        std::optional<Child> started = Start(owner, "hold", folder);
        if (!started || ReadLine(*started, kHolderStartPatience) != std::optional<std::string>("ready")) {
          return std::nullopt;
        }
        auto holder = std::make_shared<Child>(std::move(*started));
        return testing_support::IdleHolder{holder->pid, [holder](const std::string& line) -> std::optional<std::string> {
                                             const std::string text = line + "\n";
                                             if (!accounti_bench::WriteAll(holder->input, text.data(), text.size())) {
                                               return std::nullopt;
                                             }
                                             return ReadLine(*holder, kHolderConnectPatience);
                                           }};
      });
}

// Ends this process, with a report, when it is not let go of within kRunPatience: the children
// end with it (PR_SET_PDEATHSIG), and folder is removed.
class Watchdog {
 public:
  explicit Watchdog(std::string folder, int clients)
      : thread_([this, folder = std::move(folder), clients] {
          std::unique_lock<std::mutex> lock(lock_);
          if (wake_.wait_for(lock, kRunPatience, [this] { return done_; })) return;
          std::fprintf(stderr, "ScaleBench: %d idle clients: the run did not end within %lld s; it is ended\n",
                       clients, static_cast<long long>(std::chrono::seconds(kRunPatience).count()));
          std::error_code failed;
          std::filesystem::remove_all(folder, failed);
          _exit(1);
        }) {}
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> guard(lock_);
      done_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }

 private:
  std::mutex lock_;
  std::condition_variable wake_;
  bool done_ = false;
  std::thread thread_;
};

void BM_IdleClients(benchmark::State& state, int clients) {
  for (auto _ : state) {
    char pattern[] = "/tmp/accounti-scale-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
      state.SkipWithError("no folder");
      return;
    }
    accounti_bench::Children owner;
    owner.folder = pattern;
    const Watchdog watchdog(owner.folder, clients);
    const std::string loadedFolder = owner.folder + "/loaded";
    const std::string aloneFolder = owner.folder + "/alone";
    std::optional<Child> loadedServer = Start(owner, "serve", loadedFolder);
    std::optional<Child> aloneServer = Start(owner, "serve", aloneFolder);
    std::optional<ActiveClient> loaded;
    std::optional<ActiveClient> alone;
    if (loadedServer && aloneServer) {
      loaded = ConnectActive(loadedFolder);
      alone = ConnectActive(aloneFolder);
    }
    if (!loaded || !alone) {
      state.SkipWithError("a server did not start");
      return;
    }
    // Every lane the active clients will use is opened now, before the idle clients may leave
    // the server no descriptor for one.
    for (int i = 0; i < 2; ++i) {
      if (!ActiveCallsPerSecond(*loaded->crew) || !ActiveCallsPerSecond(*alone->crew)) {
        state.SkipWithError("a server is gone");
        return;
      }
    }
    const ProcessFigures before = SettledProcessFigures(loadedServer->pid);
    testing_support::IdleConnecting connecting = ConnectIdleClients(owner, loadedFolder, clients);
    if (!connecting.failure.empty()) {
      state.SkipWithError(connecting.failure.c_str());
      return;
    }
    if (connecting.refused) {
      std::fprintf(stderr, "ScaleBench: %d idle clients asked for, %d connected; the next was refused: %s\n", clients,
                   connecting.reached, connecting.why.c_str());
    }
    const ProcessFigures after = SettledProcessFigures(loadedServer->pid);
    // Once every idle client's lanes have rested (they give back their pages after half a second
    // without frames), before this process's calls wake any of them.
    std::this_thread::sleep_for(kRestWait);
    const ProcessFigures rested = ReadProcessFigures(loadedServer->pid);
    ProcessFigures holders;
    for (pid_t holder : connecting.holders) {
      ProcessFigures figures = ReadProcessFigures(holder);
      holders.threads += figures.threads;
      holders.descriptors += figures.descriptors;
    }

    accounti_bench::Figures figures;
    bool aloneFirst = true;
    // Ratios of the loaded server's figure over the alone one's: the alone one is measured first.
    for (int i = 0; i < kBlockPairs; ++i) {
      if (accounti_bench::MeasureInTurn(
              figures, aloneFirst, [&] { return accounti_bench::PingBlockMeanMicros(*alone->ping, kBlockPings); },
              [&] { return accounti_bench::PingBlockMeanMicros(*loaded->ping, kBlockPings); },
              {"alone_ping_us", "ping_us", "ping_over_alone"}) != 0) {
        state.SkipWithError("a server is gone");
        return;
      }
    }
    for (int i = 0; i < kPhasePairs; ++i) {
      if (accounti_bench::MeasureInTurn(
              figures, aloneFirst, [&] { return ActiveCallsPerSecond(*alone->crew); },
              [&] { return ActiveCallsPerSecond(*loaded->crew); },
              {"alone_calls_per_s", "calls_per_s", "calls_over_alone"}) != 0 ||
          !loaded->crew->getVerificationLevel() || !alone->crew->getVerificationLevel()) {
        state.SkipWithError("a server is gone");
        return;
      }
    }
    figures.Report(state);

    const double reached = connecting.reached;
    auto perClient = [reached](double afterFigure, double beforeFigure) {
      return reached > 0 ? (afterFigure - beforeFigure) / reached : 0.0;
    };
    state.counters["clients_reached"] = reached;
    state.counters["client_refused"] = connecting.refused ? 1 : 0;
    state.counters["connect_s"] = connecting.seconds;
    state.counters["server_threads_before"] = before.threads;
    state.counters["server_threads"] = after.threads;
    state.counters["threads_per_client"] = perClient(after.threads, before.threads);
    state.counters["server_rss_kb_before"] = before.residentKb;
    state.counters["server_rss_kb"] = after.residentKb;
    state.counters["kb_per_client"] = perClient(after.residentKb, before.residentKb);
    state.counters["server_rss_kb_rested"] = rested.residentKb;
    state.counters["kb_per_client_rested"] = perClient(rested.residentKb, before.residentKb);
    state.counters["server_fds_before"] = before.descriptors;
    state.counters["server_fds"] = after.descriptors;
    state.counters["fds_per_client"] = perClient(after.descriptors, before.descriptors);
    state.counters["holder_threads_per_client"] = reached > 0 ? holders.threads / reached : 0.0;
    state.counters["holder_fds_per_client"] = reached > 0 ? holders.descriptors / reached : 0.0;

    // This process's proxies are let go of while their servers still serve; then the owner
    // closes every child's stdin and ends the children.
    loaded.reset();
    alone.reset();
  }
}

// The N of --clients=N,N,... (taken out of the arguments), else of ACCOUNTI_SCALE_CLIENTS, else
// 0, 1000 and 10000.
std::vector<int> ClientCounts(int& argc, char** argv) {
  std::string list = "0,1000,10000";
  if (const char* set = std::getenv("ACCOUNTI_SCALE_CLIENTS")) list = set;
  const std::string flag = "--clients=";
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], flag.c_str(), flag.size()) != 0) continue;
    list = argv[i] + flag.size();
    std::copy(argv + i + 1, argv + argc, argv + i);
    --argc;
    break;
  }
  std::vector<int> counts;
  std::istringstream items(list);
  std::string item;
  while (std::getline(items, item, ',')) {
    char* end = nullptr;
    long count = std::strtol(item.c_str(), &end, 10);
    if (item.empty() || *end != '\0' || count < 0 || count > 1000000) {
      std::fprintf(stderr, "ScaleBench: not a number of clients: '%s'\n", item.c_str());
      std::exit(2);
    }
    counts.push_back(static_cast<int>(count));
  }
  return counts;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "serve") == 0) Serve(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "hold") == 0) Hold(argv[2]);
  self = "/proc/self/exe";
  char resolved[4096] = {};
  if (readlink(self.c_str(), resolved, sizeof resolved - 1) > 0) self = resolved;
  RaiseDescriptorLimit();
  setenv("IPC2_TRANSPORT", "socket", 1);

  for (int clients : ClientCounts(argc, argv)) {
    benchmark::RegisterBenchmark(("BM_IdleClients/clients:" + std::to_string(clients)).c_str(), BM_IdleClients,
                                 clients)
        ->Iterations(1)
        ->Unit(benchmark::kSecond)
        ->UseRealTime();
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
