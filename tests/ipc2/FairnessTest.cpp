// The process's serving pool between the clients of one server, end to end over socket lanes: a
// client that floods the server leaves another one's calls served about as fast as alone, and
// implementations that block in every serving thread leave the next client served, beyond the
// pool's bound as far as its hard cap; at the cap, as soon as a blocked call returns.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <ipc2/ipc2.h>

#include "PeerCall.h"
#include "PeerProcess.h"
#include "PeerStub.h"
#include "ProcessFigures.h"
#include "ReportCapture.h"
#include "TransportEnvironment.h"

namespace ipc2 = zam::proglibs::ipc2;
using namespace std::chrono_literals;
using namespace transport_test;
using testing_support::ReportCapture;
using Clock = std::chrono::steady_clock;

namespace {

constexpr char kName[] = "FAIRNESSTEST";

// A server in a process of its own, its lanes and this process's on their sockets.
class Fairness : public ::testing::Test {
 protected:
  void SetUp() override {
    environment.Set("IPC2_SHM", "off");
    // No call of this process waits without bound, whatever the server does.
    environment.Set("IPC2_CALL_TIMEOUT_MS", "30000");
  }
  void TearDown() override {
    if (server) {
      server->CloseInput();
      EXPECT_EQ(0, server->Wait(30s));
    }
    EXPECT_THAT(reports.FatalMessages(), ::testing::IsEmpty());
  }
  void Serve(const std::vector<std::string>& settings = {}) {
    server = std::make_unique<PeerProcess>(std::vector<std::string>{"serve", kName}, settings);
    ASSERT_TRUE(server->WaitForLine("ready"));
  }
  std::shared_ptr<ipc2::ConnectionHandler> Connect() {
    return std::make_shared<ipc2::Connector>()->ConnectImpl(kName, "", {"accounti"});
  }
  bool Ping(ipc2::ConnectionHandler& connection) {
    std::shared_ptr<ipc2::ByteStream> reply = PeerCall(0, PeerStub::kPid).Send(connection);
    return reply && PeerCall::ReadInt(*reply) == server->Pid();
  }

  TransportEnvironment environment;
  ReportCapture reports;
  std::unique_ptr<PeerProcess> server;
};

// The times of count pings on connection, each timed alone, sorted; fewer when one failed.
std::vector<Clock::duration> TimedPings(ipc2::ConnectionHandler& connection, int count, pid_t server) {
  std::vector<Clock::duration> times;
  for (int i = 0; i < count; ++i) {
    Clock::time_point start = Clock::now();
    std::shared_ptr<ipc2::ByteStream> reply = PeerCall(0, PeerStub::kPid).Send(connection);
    if (!reply || PeerCall::ReadInt(*reply) != server) break;
    times.push_back(Clock::now() - start);
  }
  std::sort(times.begin(), times.end());
  return times;
}

long long Micros(Clock::duration time) { return std::chrono::duration_cast<std::chrono::microseconds>(time).count(); }

TEST_F(Fairness, AFloodingClientDelaysAQuietOneByLittle) {
  constexpr int kPings = 2000;
  // Twice the calls in flight that the pool has threads by default: turns wait for a thread.
  const int floodThreads = 2 * testing_support::PoolThreads();
  // Without spinning at either end: a ping alone is otherwise answered by a thread that spins on
  // its lane, which the pool takes back as soon as turns wait, and the two figures would compare
  // the spin with the pool rather than the quiet client's wait with none.
  environment.Set("IPC2_SPIN_US", "0");
  Serve();
  std::shared_ptr<ipc2::ConnectionHandler> quiet = Connect();
  ASSERT_TRUE(quiet);
  ASSERT_EQ(200u, TimedPings(*quiet, 200, server->Pid()).size()) << "its lanes are open and warm";
  std::vector<Clock::duration> alone = TimedPings(*quiet, kPings, server->Pid());
  ASSERT_EQ(static_cast<std::size_t>(kPings), alone.size());

  PeerProcess flood({"flood", kName, std::to_string(floodThreads)});
  ASSERT_TRUE(flood.WaitForLine("ready")) << "every flooding thread has had an answer";
  std::vector<Clock::duration> beside = TimedPings(*quiet, kPings, server->Pid());
  flood.CloseInput();
  std::string flooded = flood.ReadLine();
  EXPECT_EQ(0, flood.Wait());
  ASSERT_EQ(static_cast<std::size_t>(kPings), beside.size());

  const Clock::duration aloneMedian = alone[alone.size() / 2];
  const Clock::duration besideMedian = beside[beside.size() / 2];
  std::printf("quiet client's ping: alone median %lld us, longest %lld us; beside %s of %d threads: median %lld us, "
              "longest %lld us\n",
              Micros(aloneMedian), Micros(alone.back()), flooded.c_str(), floodThreads, Micros(besideMedian),
              Micros(beside.back()));
  ASSERT_THAT(flooded, ::testing::StartsWith("flooded "));
  EXPECT_GT(std::atoll(flooded.c_str() + 8), kPings) << "the flood made more calls than the quiet client";
  EXPECT_LE(besideMedian, 20 * aloneMedian) << "alone: " << Micros(aloneMedian) << " us";
  EXPECT_LE(beside.back(), 1s);
}

// Serving threads held by implementations that block, in as many connections as the pool's bound
// (IPC2_POOL_THREADS) allows or as its hard cap does, and one more client's ping.
struct Blocked {
  const char* name;
  const char* poolThreads;
  int calls;
  // The implementation calls its client, which blocks in the callback until released (the pool
  // counts such a thread beyond its bound), else it sleeps for kSleep (the pool cannot tell).
  bool callsItsClient;
  // The ping is answered while they all block; else once the first of them returns.
  bool answeredWhileBlocked;
};

void PrintTo(const Blocked& row, std::ostream* out) { *out << row.name; }

constexpr auto kSleep = 1500ms;

// The last row's 65 threads are the hard cap of a pool of one (its bound plus 64): one fewer, and
// the ping is answered while they block.
const Blocked kBlocked[] = {
    {"CallingTheirClients", "2", 2, true, true},
    {"Sleeping", "2", 2, false, false},
    {"CallingTheirClientsAtTheHardCap", "1", 65, true, false},
};

class BlockedServingThreads : public Fairness, public ::testing::WithParamInterface<Blocked> {};

TEST_P(BlockedServingThreads, LeaveAnotherClientServed) {
  const Blocked& row = GetParam();
  Serve({std::string("IPC2_POOL_THREADS=") + row.poolThreads});
  // Connected before the threads block: a connection's greeting takes a turn too.
  std::shared_ptr<ipc2::ConnectionHandler> further = Connect();
  ASSERT_TRUE(further);
  ASSERT_TRUE(Ping(*further));
  std::vector<std::shared_ptr<ipc2::ConnectionHandler>> connections;
  std::vector<std::shared_ptr<PeerState>> states;
  std::vector<int> exported;
  for (int i = 0; i < row.calls; ++i) {
    connections.push_back(Connect());
    ASSERT_TRUE(connections.back());
    states.push_back(std::make_shared<PeerState>());
    exported.push_back(PeerStub::Export(connections.back(), states.back()));
  }
  std::vector<std::future<bool>> calls;
  for (int i = 0; i < row.calls; ++i) {
    calls.push_back(std::async(std::launch::async, [&, i] {
      PeerCall call = row.callsItsClient
                          ? PeerCall(0, PeerStub::kBounce).Int(1).Int(exported[i]).Byte(PeerStub::kBlockAtEnd)
                          : PeerCall(0, PeerStub::kBlock).Int(static_cast<std::int32_t>(kSleep.count()));
      return call.Send(*connections[i]) != nullptr;
    }));
  }
  if (row.callsItsClient) {
    for (int i = 0; i < row.calls; ++i) ASSERT_TRUE(states[i]->WaitForEvent("block", 1, 20s)) << "call " << i;
  } else {
    for (int i = 0; i < row.calls; ++i) ASSERT_TRUE(server->WaitForLine("block")) << "call " << i;
  }
  Clock::time_point blocked = Clock::now();

  auto ping = std::async(std::launch::async, [&] { return Ping(*further); });
  if (row.answeredWhileBlocked) {
    EXPECT_EQ(std::future_status::ready, ping.wait_for(5s)) << "the ping is answered while they all block";
  } else {
    EXPECT_EQ(std::future_status::timeout, ping.wait_for(300ms)) << "the ping waits for a thread";
    if (row.callsItsClient) states[0]->Release();
    EXPECT_EQ(std::future_status::ready, calls[0].wait_for(row.callsItsClient ? 5s : kSleep + 5s));
    EXPECT_EQ(std::future_status::ready, ping.wait_for(5s)) << "the ping is served once a blocked call returned";
  }
  EXPECT_TRUE(ping.get());
  std::printf("the ping answered %lld ms after %d calls blocked\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - blocked).count()),
              row.calls);
  for (const auto& state : states) state->Release();
  for (auto& call : calls) EXPECT_TRUE(call.get());
}

INSTANTIATE_TEST_SUITE_P(Implementations, BlockedServingThreads, ::testing::ValuesIn(kBlocked),
                         [](const ::testing::TestParamInfo<Blocked>& info) { return std::string(info.param.name); });

}  // namespace
