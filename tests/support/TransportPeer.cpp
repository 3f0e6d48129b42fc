// TransportPeer: the other process of the transport tests. It serves or connects as its
// arguments say, tells the test what happens on its standard output (one word a line), and
// ends when its standard input ends or it is killed.
//
//   serve NAME [CHECKSUM]         registers a PeerStub root under NAME; "ready" once listening,
//                                 else "unregistered: " and the reason, and exit 3
// PEER_SPARE_ADDRESS_SPACE_MB, when set, limits the helper's address space to what it uses at
// start plus that many MiB, as a memory limit would; PEER_DESCRIPTOR_LIMIT its descriptors
// (soft and hard, so that a server cannot raise it).
//   hold ADDRESS NAME             connects, holds sessions 1 and 2; "ready"; lets go at a line
//                                 or at the input's end ("released")
//   callback ADDRESS NAME         connects, holds session 7 and makes the server call back into
//                                 a PeerStub here that blocks ("block")
//   serve-as UID GID GROUPS NAME  serve NAME as another user, GROUPS its supplementary groups
//                                 ("1,2", or "-" for none)
//   connect-as UID GID ADDRESS NAME [GROUPS]
//                                 connects as another user; exit 0 when a call got through, 3
//                                 when the connection was refused ("refused: " and the reason),
//                                 4 when the call failed
//   hold-idle NAME                holds idle clients of NAME as a holder of IdleClients.h does,
//                                 each a connection with session 1 and one call made on it
//   flood NAME THREADS            connects, and THREADS threads call the server's root as fast as
//                                 they can; "ready" once each has been answered; at the input's
//                                 end "flooded CALLS" (the calls answered) and exit 0, 4 when a
//                                 call failed
// ADDRESS "-" stands for the runtime folder's socket of NAME.
#include <grp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <ipc2/ipc2.h>
#include <kiv/trace.h>

#include "IdleClients.h"
#include "PeerStub.h"
#include "ProcessFigures.h"

namespace ipc2 = zam::proglibs::ipc2;
using transport_test::PeerCall;
using transport_test::PeerState;
using transport_test::PeerStub;

namespace {

void Say(const std::string& word) {
  std::string line = word + "\n";
  ssize_t written = ::write(1, line.data(), line.size());
  (void)written;
}

// Reads the input up to the end of a line; false at its end.
bool WaitForLine() {
  char byte;
  while (::read(0, &byte, 1) > 0) {
    if (byte == '\n') return true;
  }
  return false;
}

void LimitAddressSpace(long long spareMb) {
  std::ifstream status("/proc/self/status");
  long long sizeKb = 0;
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmSize:", 0) == 0) sizeKb = std::atoll(line.c_str() + 7);
  }
  rlimit limit{};
  limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(sizeKb * 1024 + spareMb * 1024 * 1024);
  ::setrlimit(RLIMIT_AS, &limit);
}

// Becomes the user uid with the primary group gid and the supplementary groups of list
// ("1,2", "-" or empty for none); numeric ids need no entry in the system's user tables.
bool BecomeUser(const std::string& uid, const std::string& gid, const std::string& list) {
  std::vector<gid_t> groups;
  if (list != "-") {
    for (std::size_t start = 0; start < list.size();) {
      std::size_t end = list.find(',', start);
      if (end == std::string::npos) end = list.size();
      groups.push_back(static_cast<gid_t>(std::stoul(list.substr(start, end - start))));
      start = end + 1;
    }
  }
  return ::setgroups(groups.size(), groups.data()) == 0 && ::setgid(static_cast<gid_t>(std::stoul(gid))) == 0 &&
         ::setuid(static_cast<uid_t>(std::stoul(uid))) == 0;
}

void WaitForInputEnd() {
  while (WaitForLine()) {
  }
}

int Serve(const std::shared_ptr<PeerState>& state, const std::string& name, const std::string& checksum) {
  auto connector = std::make_shared<ipc2::Connector>();
  connector->SetProtocolChecksum(checksum);
  connector->RegisterServerImpl(
      name, false, PeerStub::kTypeName, state.get(),
      [state](unsigned int id, std::shared_ptr<ipc2::ConnectionHandler>) -> std::shared_ptr<ipc2::IStub> {
        return std::make_shared<PeerStub>(state, static_cast<int>(id));
      },
      {"accounti", "accountsettings"});
  std::string problem = ipc2::Connector::RegistrationProblem(name);
  if (!problem.empty()) {
    Say("unregistered: " + problem);
    return 3;
  }
  Say("ready");
  WaitForInputEnd();
  connector->UnregisterServerImpl();
  return 0;
}

int Hold(const std::shared_ptr<ipc2::ConnectionHandler>& connection) {
  auto first = PeerCall::NewSession(connection, 1);
  auto second = PeerCall::NewSession(connection, 2);
  if (!first || !second) return 2;
  Say("ready");
  bool more = WaitForLine();
  first.reset();
  second.reset();
  Say("released");
  if (more) WaitForInputEnd();
  return 0;
}

int Callback(const std::shared_ptr<PeerState>& state, const std::shared_ptr<ipc2::ConnectionHandler>& connection) {
  auto held = PeerCall::NewSession(connection, 7);
  int id = PeerStub::Export(connection, state);
  PeerCall(0, PeerStub::kBounce).Int(1).Int(id).Byte(PeerStub::kBlockAtEnd).Send(*connection);
  return 5;  // the test kills this process before the bounce can end
}

struct IdleClient {
  std::shared_ptr<ipc2::ConnectionHandler> connection;
  std::shared_ptr<zam::iface::accounti::IServerSession> session;
};

int HoldIdle(const std::string& name) {
  testing_support::RaiseDescriptorLimit();
  auto connector = std::make_shared<ipc2::Connector>();
  std::vector<IdleClient> held;
  Say("ready");
  testing_support::HoldIdleClients(held, [&connector, &name](std::string& why) -> std::optional<IdleClient> {
    IdleClient client;
    client.connection = connector->ConnectImpl(name, "", {"accounti"});
    if (!client.connection) {
      why = ipc2::Connector::LastConnectFailure().reason;
      return std::nullopt;
    }
    client.session = PeerCall::NewSession(client.connection, 1);
    // A call with a result: empty when the connection was lost on the way.
    if (!client.session || client.session->getAccountId().empty()) {
      why = "the connection was lost after it was made";
      return std::nullopt;
    }
    return client;
  });
  return 0;
}

int Flood(const std::shared_ptr<ipc2::ConnectionHandler>& connection, int threads) {
  std::atomic<bool> stop{false};
  std::atomic<bool> failed{false};
  std::atomic<int> started{0};
  std::atomic<long long> calls{0};
  std::vector<std::thread> crew;
  for (int i = 0; i < threads; ++i) {
    crew.emplace_back([&] {
      bool first = true;
      while (!stop.load(std::memory_order_relaxed)) {
        if (!PeerCall(0, PeerStub::kPid).Send(*connection)) {
          failed.store(true);
          break;
        }
        calls.fetch_add(1, std::memory_order_relaxed);
        if (first) started.fetch_add(1);
        first = false;
      }
    });
  }
  while (started.load() < threads && !failed.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!failed.load()) Say("ready");
  WaitForInputEnd();
  stop.store(true);
  for (std::thread& thread : crew) thread.join();
  Say("flooded " + std::to_string(calls.load()));
  return failed.load() ? 4 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return 64;
  auto state = std::make_shared<PeerState>();
  state->onEvent = Say;
  kiv::SetSink([state](const kiv::Report& report) {
    if (report.kind == kiv::ReportKind::Fatal) state->AddReport(report.message);
    std::string line = kiv::FormatReport(report) + "\n";
    ssize_t written = ::write(2, line.data(), line.size());
    (void)written;
  });
  if (const char* spare = std::getenv("PEER_SPARE_ADDRESS_SPACE_MB")) LimitAddressSpace(std::atoll(spare));
  if (const char* most = std::getenv("PEER_DESCRIPTOR_LIMIT")) {
    rlimit limit{};
    limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(std::atoll(most));
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  const std::string& mode = args[0];
  int code = 64;
  if (mode == "serve" && args.size() >= 2) {
    code = Serve(state, args[1], args.size() >= 3 ? args[2] : std::string());
  } else if ((mode == "hold" || mode == "callback") && args.size() == 3) {
    auto connection = std::make_shared<ipc2::Connector>()->ConnectImpl(args[2], args[1] == "-" ? "" : args[1],
                                                                       {"accounti"});
    if (!connection) {
      code = 3;
    } else {
      code = mode == "hold" ? Hold(connection) : Callback(state, connection);
    }
  } else if (mode == "hold-idle" && args.size() == 2) {
    code = HoldIdle(args[1]);
  } else if (mode == "flood" && args.size() == 3) {
    auto connection = std::make_shared<ipc2::Connector>()->ConnectImpl(args[1], "", {"accounti"});
    code = connection ? Flood(connection, std::atoi(args[2].c_str())) : 3;
  } else if (mode == "serve-as" && args.size() == 5) {
    code = BecomeUser(args[1], args[2], args[3]) ? Serve(state, args[4], std::string()) : 65;
  } else if (mode == "connect-as" && (args.size() == 5 || args.size() == 6)) {
    if (!BecomeUser(args[1], args[2], args.size() == 6 ? args[5] : "-")) {
      code = 65;
    } else {
      auto connection = std::make_shared<ipc2::Connector>()->ConnectImpl(args[4], args[3] == "-" ? "" : args[3],
                                                                         {"accounti"});
      if (!connection) {
        Say("refused: " + ipc2::Connector::LastConnectFailure().reason);
        code = 3;
      } else {
        code = PeerCall(0, PeerStub::kPid).Send(*connection) ? 0 : 4;
      }
    }
  }
  // Runtime threads may still run (open connections); leave without running destructors.
  std::fflush(nullptr);
  std::_Exit(code);
}
