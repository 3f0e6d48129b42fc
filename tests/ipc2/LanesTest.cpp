// Lanes: the further sockets of one connection. A client joins them with the key of the
// server's hello; only the process that opened the connection may, each costs a place in the
// user's lanes (never one of its connections), and the loss of any one is the loss of the
// connection.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <ipc2/ipc2.h>

#include "Hex.h"
#include "PeerCall.h"
#include "PeerStub.h"
#include "RawClient.h"
#include "RecordingConnector.h"
#include "ReportCapture.h"
#include "TransportEnvironment.h"

namespace ipc2 = zam::proglibs::ipc2;
using namespace std::chrono_literals;
using namespace transport_test;
using testing_support::HexOf;
using testing_support::ReportCapture;

namespace {

constexpr char kName[] = "LANETEST";
// A request to the root PeerStub that mirrors "abc", and its answer, with call id 0x2a.
constexpr char kMirrorRequest[] = "0c 00 00 00 02 2a 00 00 00 00 00 00 00  00 00 00 00 00 0c 00 00 00 61 62 63";
constexpr char kMirrorAnswer[] = "03 00 00 00 03 2a 00 00 00 00 00 00 00 61 62 63";

std::size_t ByteCount(const std::string& hex) { return testing_support::BytesOf(hex).size(); }

// The Join frame for key (hex).
std::string JoinFrame(const std::string& keyHex) {
  std::size_t size = ByteCount(keyHex);
  unsigned char length = static_cast<unsigned char>(size);
  return HexOf(&length, 1) + " 00 00 00 05 00 00 00 00 00 00 00 00 " + keyHex;
}

// The sockets connected to the server at path, from the server's side: an accepted socket
// shows its listener's path in /proc/net/unix, with the state "connected" (03).
int ConnectedTo(const std::string& path) {
  std::ifstream table("/proc/net/unix");
  int count = 0;
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::string slot, references, protocol, flags, type, state, inode, name;
    fields >> slot >> references >> protocol >> flags >> type >> state >> inode >> name;
    if (name == path && state == "03") ++count;
  }
  return count;
}

// threads threads call at once over connection, three rounds of a rendezvous of them all; each
// says whether it met the others every round.
std::vector<bool> MeetInRounds(ipc2::ConnectionHandler& connection, int threads) {
  std::vector<std::future<bool>> calls;
  for (int i = 0; i < threads; ++i) {
    calls.push_back(std::async(std::launch::async, [&connection, threads] {
      for (int round = 0; round < 3; ++round) {
        auto reply = PeerCall(0, PeerStub::kRendezvous).Int(threads).Send(connection);
        if (!reply || reply->Remaining() != 1 || *reply->Read(1) != 1) return false;
      }
      return true;
    }));
  }
  std::vector<bool> met;
  for (auto& call : calls) met.push_back(call.get());
  return met;
}

class Lanes : public ::testing::Test {
 protected:
  void SetUp() override { Start(); }
  void Start() {
    server->SetProtocolChecksum("C0FFEE");
    server->Register(kName);
  }
  // A raw client past the hellos; key gets its connection's key, as hex.
  std::unique_ptr<RawClient> Greeted(std::string& key) {
    auto raw = std::make_unique<RawClient>(environment.SocketOf(kName));
    raw->Send(kClientHello);
    std::string bytes;
    EXPECT_EQ(kServerHello, raw->ReadHelloWithoutKey(&bytes));
    key = HexOf(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    return raw;
  }
  std::unique_ptr<RawClient> Join(const std::string& keyHex) {
    auto lane = std::make_unique<RawClient>(environment.SocketOf(kName));
    lane->Send(JoinFrame(keyHex));
    return lane;
  }
  std::string Closed(const std::string& problem) { return ServerClosedReport(kName, problem); }

  TransportEnvironment environment;
  ReportCapture reports;
  TestServer server;
};

TEST_F(Lanes, AJoinedSocketCarriesCallsAndItsLossEndsTheConnection) {
  std::string key;
  auto first = Greeted(key);
  auto lane = Join(key);
  EXPECT_EQ(kServerHello, lane->Read(ByteCount(kServerHello))) << "the server's hello, without a key, answers a join";
  lane->Send(kMirrorRequest);
  EXPECT_EQ(kMirrorAnswer, lane->Read(ByteCount(kMirrorAnswer))) << "a request on the lane is answered on the lane";
  first->Send(kMirrorRequest);
  EXPECT_EQ(kMirrorAnswer, first->Read(ByteCount(kMirrorAnswer)));

  lane.reset();
  EXPECT_TRUE(first->ClosedByServer()) << "the connection ends with any of its sockets";
  EXPECT_TRUE(server->WaitForDisconnects(1));
  EXPECT_THAT(reports.FatalMessages(), ::testing::IsEmpty());
}

TEST_F(Lanes, JoinsThatMayNotJoinAreRefusedWithAReport) {
  struct Refused {
    const char* name;
    bool fromAnotherProcess;
    std::string key;  // empty: the connection's own
    const char* problem;
  };
  const Refused kRefused[] = {
      {"an unknown key", false, "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00",
       "it asks to join a connection that is not open here"},
      {"a key of the wrong size", false, "01 02 03", "it does not speak this protocol: a join of 3 bytes"},
      {"another process with the right key", true, "", "it asks to join a connection of another process"},
  };
  std::string key;
  auto first = Greeted(key);
  for (const Refused& c : kRefused) {
    reports.Clear();
    const std::string join = c.key.empty() ? key : c.key;
    if (c.fromAnotherProcess) {
      pid_t child = ::fork();
      if (child == 0) {
        RawClient lane(environment.SocketOf(kName));
        lane.Send(JoinFrame(join));
        std::string answer = lane.Read(13);
        // An error frame, then the end.
        _exit(answer.size() > 12 && answer.compare(12, 2, "04") == 0 && lane.ClosedByServer() ? 0 : 1);
      }
      int status = -1;
      ASSERT_EQ(child, ::waitpid(child, &status, 0));
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.name << ": refused with an error frame";
      EXPECT_THAT(reports.FatalMessages(), ::testing::ElementsAre(::testing::HasSubstr(c.problem))) << c.name;
    } else {
      auto lane = Join(join);
      EXPECT_TRUE(lane->ClosedByServer()) << c.name;
      EXPECT_THAT(reports.FatalMessages(), ::testing::ElementsAre(Closed(c.problem))) << c.name;
    }
    first->Send(kMirrorRequest);
    EXPECT_EQ(kMirrorAnswer, first->Read(ByteCount(kMirrorAnswer))) << c.name << ": the connection goes on";
  }
}

// A join past either bound on lanes is refused with an error frame and one report; the
// connection goes on with the sockets it has.
TEST_F(Lanes, JoinsPastTheirBoundsCostOnlyThatLane) {
  struct Bound {
    const char* variable;
    const char* value;
    std::string problem;  // reported for the join past it
  };
  const Bound kBounds[] = {
      {"IPC2_LANES", "2", "its connection has the most sockets it may have (IPC2_LANES)"},
      {"IPC2_LANES_PER_USER", "1",
       "user " + std::to_string(::geteuid()) + " already has 1 lanes (IPC2_LANES_PER_USER)"},
  };
  for (const Bound& c : kBounds) {
    reports.Clear();
    server->UnregisterServerImpl();
    environment.Set(c.variable, c.value);
    Start();
    std::string key;
    auto first = Greeted(key);
    auto second = Join(key);
    EXPECT_EQ(kServerHello, second->Read(ByteCount(kServerHello))) << c.variable << ": a second socket is taken";
    auto third = Join(key);
    EXPECT_EQ("04", third->Read(13).substr(12, 2)) << c.variable << ": the third is refused with an error frame";
    EXPECT_TRUE(third->ClosedByServer()) << c.variable;
    EXPECT_THAT(reports.FatalMessages(), ::testing::ElementsAre(Closed(c.problem))) << c.variable;
    for (RawClient* lane : {first.get(), second.get()}) {
      lane->Send(kMirrorRequest);
      EXPECT_EQ(kMirrorAnswer, lane->Read(ByteCount(kMirrorAnswer))) << c.variable << ": the connection goes on";
    }
    environment.Unset(c.variable);
  }
}

// The past fault: the lanes of a user's busy clients took every place of IPC2_CONNECTIONS_PER_USER,
// and each new client of that user was refused. Lanes are counted apart.
TEST_F(Lanes, JoinedLanesNeverCrowdOutAFirstConnection) {
  server->UnregisterServerImpl();
  environment.Set("IPC2_CONNECTIONS_PER_USER", "2");
  Start();
  std::string key;
  auto first = Greeted(key);
  std::vector<std::unique_ptr<RawClient>> lanes;
  for (int i = 0; i < 6; ++i) {
    lanes.push_back(Join(key));
    EXPECT_EQ(kServerHello, lanes.back()->Read(ByteCount(kServerHello))) << "lane " << i;
  }
  std::string secondKey;
  auto second = Greeted(secondKey);
  second->Send(kMirrorRequest);
  EXPECT_EQ(kMirrorAnswer, second->Read(ByteCount(kMirrorAnswer))) << "a second connection beside six lanes";
  RawClient third(environment.SocketOf(kName));
  third.Send(kClientHello);
  EXPECT_EQ("04", third.Read(13).substr(12, 2)) << "a third connection is past the quota";
  EXPECT_THAT(reports.FatalMessages(), ::testing::ElementsAre(::testing::HasSubstr("(IPC2_CONNECTIONS_PER_USER)")));
}

// A real client whose joins are refused: its threads all go on over the lanes it has, with one
// report, and the same user's next client still connects.
TEST_F(Lanes, AClientRefusedALaneGoesOnWithTheLanesItHas) {
  server->UnregisterServerImpl();
  environment.Set("IPC2_LANES_PER_USER", "1");
  environment.Set("IPC2_CONNECTIONS_PER_USER", "2");
  Start();
  auto connection = std::make_shared<ipc2::Connector>()->ConnectImpl(kName, environment.SocketOf(kName), {"accounti"});
  ASSERT_TRUE(connection);
  // By the second round both sockets are there and busy when the last thread calls: it asks
  // for a third.
  for (bool met : MeetInRounds(*connection, 6)) EXPECT_TRUE(met) << "every thread met the others, each round";
  EXPECT_TRUE(connection->IsConnected());
  EXPECT_EQ(2, ConnectedTo(environment.SocketOf(kName))) << "the first socket and the one lane allowed";
  auto next = std::make_shared<ipc2::Connector>()->ConnectImpl(kName, environment.SocketOf(kName), {"accounti"});
  EXPECT_TRUE(next) << "the user's next client is let in";
  EXPECT_THAT(reports.FatalMessages(),
              ::testing::Each(::testing::AnyOf(::testing::HasSubstr("refused another socket"),
                                               ::testing::HasSubstr("(IPC2_LANES_PER_USER)"))));
  EXPECT_THAT(reports.FatalMessages(), ::testing::Contains(::testing::HasSubstr("refused another socket")));
}

// Threads that call at once on one connection: the client opens lanes for them, up to its
// bound, and every call is served; with one lane allowed, one socket carries them all.
TEST_F(Lanes, ThreadsCallingAtOnceSpreadOverLanesUpToTheBound) {
  struct Bound {
    const char* lanes;
    int fewest;  // sockets of the connection, at least and at most
    int most;
  };
  const Bound kBounds[] = {{"1", 1, 1}, {"4", 2, 4}};
  constexpr int kThreads = 8;
  int ended = 0;
  for (const Bound& c : kBounds) {
    environment.Set("IPC2_LANES", c.lanes);
    // The connection before has ended; its server end, which the test's connector keeps, keeps
    // its sockets too (shut down, not closed).
    ASSERT_TRUE(server->WaitForDisconnects(ended));
    int before = ConnectedTo(environment.SocketOf(kName));
    auto connection = std::make_shared<ipc2::Connector>()->ConnectImpl(kName, environment.SocketOf(kName), {"accounti"});
    ASSERT_TRUE(connection);
    for (bool met : MeetInRounds(*connection, kThreads)) EXPECT_TRUE(met) << "lanes " << c.lanes << ": all threads met";
    int lanes = ConnectedTo(environment.SocketOf(kName)) - before;
    EXPECT_GE(lanes, c.fewest) << "lanes " << c.lanes;
    EXPECT_LE(lanes, c.most) << "lanes " << c.lanes;
    connection.reset();
    ++ended;
  }
  EXPECT_THAT(reports.FatalMessages(), ::testing::IsEmpty());
}

}  // namespace
