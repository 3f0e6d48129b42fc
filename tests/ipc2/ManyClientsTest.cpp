// Many clients of one server: each idle client (a connection with a session and one call made,
// so that every lane it uses is open) costs the server no thread of its own, and a client that
// calls beside them is answered. The server and the holders of the clients are processes of
// their own, in this test's runtime folder.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <ipc2/ipc2.h>

#include "IdleClients.h"
#include "PeerCall.h"
#include "PeerProcess.h"
#include "PeerStub.h"
#include "ProcessFigures.h"
#include "ReportCapture.h"
#include "TransportEnvironment.h"

namespace ipc2 = zam::proglibs::ipc2;
using namespace std::chrono_literals;
using namespace transport_test;
using testing_support::ProcessFigures;
using testing_support::ReportCapture;

namespace {

constexpr char kName[] = "MANYCLIENTSTEST";
// The sanitizers make every connection several times dearer in time and memory.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kClients = 200;
#else
constexpr int kClients = 2000;
#endif
constexpr int kClientsPerHolder = 500;
// Beyond the pool's bound and the threads the server has at rest: a few that
// start and end with the work.
constexpr double kThreadAllowance = 4;
// Descriptors the server may open beside its clients' sockets meanwhile (a monitor, a log).
constexpr double kDescriptorAllowance = 8;

// The lanes of a connection, set at both ends: kept on their sockets, or moved into shared memory.
struct LaneKind {
  const char* name;
  const char* shm;  // IPC2_SHM
  // The server's descriptors for an idle client: on sockets its first lane's and its calling
  // lane's; in shared memory its call keeps to the first lane, and the lane's memory holds none.
  int descriptorsEach;
};

void PrintTo(const LaneKind& kind, std::ostream* out) { *out << kind.name; }

std::string NameOf(const ::testing::TestParamInfo<LaneKind>& info) { return info.param.name; }

class ManyClients : public ::testing::TestWithParam<LaneKind> {
 protected:
  void SetUp() override {
    // The server inherits this process's limit; it holds at most 2 descriptors for each client.
    if (testing_support::RaiseDescriptorLimit() < static_cast<rlim_t>(3 * kClients)) {
      GTEST_SKIP() << "this machine allows too few open files for " << kClients << " clients";
    }
    environment.Set("IPC2_SHM", GetParam().shm);
    // Every client here is of one user: its quotas must not be what stops them.
    server = std::make_unique<PeerProcess>(std::vector<std::string>{"serve", kName},
                                           std::vector<std::string>{"IPC2_CONNECTIONS_PER_USER=100000",
                                                                    "IPC2_LANES_PER_USER=100000"});
    ASSERT_TRUE(server->WaitForLine("ready"));
  }
  void TearDown() override {
    holders.clear();
    if (server) {
      server->CloseInput();
      EXPECT_EQ(0, server->Wait(60s));
    }
    EXPECT_THAT(reports.FatalMessages(), ::testing::IsEmpty());
  }

  testing_support::IdleConnecting ConnectIdle(int clients) {
    return testing_support::ConnectIdleClients(
        clients, kClientsPerHolder, [this]() -> std::optional<testing_support::IdleHolder> {
          holders.push_back(std::make_unique<PeerProcess>(std::vector<std::string>{"hold-idle", kName}));
          PeerProcess* holder = holders.back().get();
          if (!holder->WaitForLine("ready")) return std::nullopt;
          return testing_support::IdleHolder{holder->Pid(), [holder](const std::string& line) {
                                               holder->WriteLine(line);
                                               std::string answer = holder->ReadLine(60s);
                                               return answer.empty() ? std::nullopt : std::optional(answer);
                                             }};
        });
  }

  TransportEnvironment environment;
  ReportCapture reports;
  std::unique_ptr<PeerProcess> server;
  std::vector<std::unique_ptr<PeerProcess>> holders;
};

TEST_P(ManyClients, CostTheServerNoThreadEachAndLeaveACallerBesideThemServed) {
  const ProcessFigures atRest = testing_support::SettledProcessFigures(server->Pid());
  testing_support::IdleConnecting connecting = ConnectIdle(kClients);
  ASSERT_EQ("", connecting.failure);
  ASSERT_EQ(kClients, connecting.reached) << "the next client was refused: " << connecting.why;
  const ProcessFigures held = testing_support::SettledProcessFigures(server->Pid());
  double holderThreads = 0;
  for (pid_t holder : connecting.holders) {
    const double threads = testing_support::ReadProcessFigures(holder).threads;
    holderThreads += threads;
    // A client process watches its connections with threads of the process, not of each one.
    EXPECT_LE(threads, testing_support::PoolThreads() + kThreadAllowance) << "a holder of " << kClientsPerHolder;
  }
  std::printf("%d idle clients connected in %.2f s; the server: %.0f threads (%.0f at rest), %.0f descriptors "
              "(%.0f at rest), %.0f kB resident (%.0f at rest); their holders: %.0f threads\n",
              kClients, connecting.seconds, held.threads, atRest.threads, held.descriptors, atRest.descriptors,
              held.residentKb, atRest.residentKb, holderThreads);

  EXPECT_LE(held.threads, atRest.threads + testing_support::PoolThreads() + kThreadAllowance)
      << "threads: " << atRest.threads << " at rest, " << testing_support::Cores() << " cores";
  // Its sockets, and nothing else of its own.
  EXPECT_LE(held.descriptors, atRest.descriptors + GetParam().descriptorsEach * kClients + kDescriptorAllowance);

  // One more client, beside them all.
  environment.Set("IPC2_CALL_TIMEOUT_MS", "10000");
  std::shared_ptr<ipc2::ConnectionHandler> caller =
      std::make_shared<ipc2::Connector>()->ConnectImpl(kName, "", {"accounti"});
  ASSERT_TRUE(caller);
  for (int i = 0; i < 100; ++i) {
    std::shared_ptr<ipc2::ByteStream> reply = PeerCall(0, PeerStub::kPid).Send(*caller);
    ASSERT_TRUE(reply) << "ping " << i;
    EXPECT_EQ(server->Pid(), PeerCall::ReadInt(*reply));
  }
}

INSTANTIATE_TEST_SUITE_P(Lanes, ManyClients,
                         ::testing::Values(LaneKind{"Socket", "off", 2}, LaneKind{"SharedMemory", "auto", 1}),
                         NameOf);

}  // namespace
