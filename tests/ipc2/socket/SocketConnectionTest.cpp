/*
 * Runs calls between a client and a server whose object answers small diagnostic methods, and
 * checks results, threads, reference counts, failures and descriptors. The first suite repeats its
 * tests over four transports, so what holds in process must hold over sockets and TLS too. Two
 * further fixtures put one end in a child process, so that it can be killed or given its own
 * settings. In them, a test waits for a line or an event from the other end before it kills or
 * releases anything, which fixes the order of steps across processes. Transport settings travel
 * through environment variables, so they are set before the registration or connection that is to
 * use them.
 */
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <accounti/ServerSessionProxy.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <ipc2/ipc2.h>

#include "Descriptors.h"
#include "FakeServerSession.h"
#include "Hex.h"
#include "PeerProcess.h"
#include "PeerStub.h"
#include "RecordingConnector.h"
#include "ReportCapture.h"
#include "TestAuthority.h"
#include "TransportEnvironment.h"

namespace ipc2 = zam::proglibs::ipc2;
using namespace std::chrono_literals;
using namespace transport_test;
using testing_support::ReportCapture;
using Clock = std::chrono::steady_clock;

namespace {

constexpr char kName[] = "TRANSPORTTEST";
// Compared whole against the captured reports, so a change of wording in the proxy's report has to
// be made here too.
constexpr char kLost[] =
    "The connection was lost unexpectedly during method call but 'ServerSession.getAccountName' has a return value or "
    "out params!";

// Send gives back null when the call is lost, as the kill and timeout tests below expect. Throwing
// here keeps a lost call from being taken for a number and makes the test fail at that call.
std::int32_t CallInt(ipc2::ConnectionHandler& connection, const PeerCall& call) {
  std::shared_ptr<ipc2::ByteStream> reply = call.Send(connection);
  if (!reply) throw std::runtime_error("no reply");
  return PeerCall::ReadInt(*reply);
}

// The ways a client reaches a server: in process, over the socket inside this process, over the
// socket to another process, and over TLS on the loopback address. Faults of the transport hide
// in the last three; the first shows what they must match.
enum class Where { InProcess, SocketHere, OtherProcess, Tls };

// Supplies the suffix of each test's name. GoogleTest wants these unique and made of letters,
// digits or underscores, so a new transport needs a case of its own here.
std::string NameOf(const ::testing::TestParamInfo<Where>& info) {
  switch (info.param) {
    case Where::InProcess:
      return "InProcess";
    case Where::SocketHere:
      return "SocketHere";
    case Where::OtherProcess:
      return "OtherProcess";
    case Where::Tls:
      return "Tls";
  }
  return "Unknown";
}

// Starts a server in the place the parameter names and opens one client connection to it before
// each test. Tests compare process ids with serverPid and so need not know where the server runs,
// except where the transports really differ.
class PeerServer : public ::testing::TestWithParam<Where> {
 protected:
  void SetUp() override {
    // The child prints "ready" once it can be reached; connecting earlier would race with its
    // start. serverPid starts as this process's id and is replaced here by the child's.
    if (GetParam() == Where::OtherProcess) {
      remote = std::make_unique<PeerProcess>(std::vector<std::string>{"serve", kName});
      ASSERT_TRUE(remote->WaitForLine("ready"));
      serverPid = remote->Pid();
    } else if (GetParam() == Where::Tls) {
      // One authority for both ends; the server listens on a port of the system's choice.
      TestAuthority authority(environment.Base() + "/ca", "Test CA");
      authority.Issue("server", "/CN=localhost", "IP:127.0.0.1");
      authority.Issue("client", "/CN=printhost1/O=Site");
      environment.Set("IPC2_LISTEN", "tls://127.0.0.1:0");
      environment.Set("IPC2_TLS_CA", authority.Certificate("ca"));
      environment.Set("IPC2_TLS_CERT", authority.Certificate("server"));
      environment.Set("IPC2_TLS_KEY", authority.Key("server"));
      // Both ends live in this process and share its environment. The server therefore registers
      // while the variables name its own certificate and key, and the client's pair replaces them
      // only afterwards, in time for ConnectImpl. Swapping these steps would give an end the wrong
      // identity.
      local->Register(kName);
      environment.Set("IPC2_TLS_CERT", authority.Certificate("client"));
      environment.Set("IPC2_TLS_KEY", authority.Key("client"));
      // The port was left to the system, so the address to connect to is known only now, after
      // registration. Exactly one is expected because the code below takes element 0.
      ASSERT_EQ(1u, local->TlsAddresses().size());
    } else {
      local->Register(kName);
    }
    // In process and to another process the address stays empty and the name alone leads to the
    // server. SocketHere must give the socket's address, or the call would take the in-process way
    // to the server registered here.
    std::string address = GetParam() == Where::SocketHere ? environment.SocketOf(kName)
                          : GetParam() == Where::Tls     ? local->TlsAddresses()[0]
                                                         : "";
    connection = client->ConnectImpl(kName, address, {"accounti"});
    ASSERT_TRUE(connection);
  }
  // The client's connection goes first, since the server's end can only see a disconnect after
  // that. Closing the child's input then lets it finish, and exit status 0 shows that it ended in
  // good order.
  void TearDown() override {
    connection.reset();
    if (remote) {
      remote->CloseInput();
      EXPECT_EQ(0, remote->Wait());
    }
    if (GetParam() == Where::SocketHere || GetParam() == Where::Tls) {
      EXPECT_TRUE(local->WaitForDisconnects(1));
    }
    // Holds for every test of this suite: one that provokes a fatal report on purpose needs
    // another fixture.
    EXPECT_THAT(reports.FatalMessages(), ::testing::IsEmpty());
  }

  // Checks where each hop of a bounce ran: server and client alternate, each process on one
  // thread, this process's hops on this thread.
  void ExpectChainOnOneThreadPerProcess(const std::vector<Hop>& hops, std::size_t count) {
    // A failed ASSERT leaves only this helper, not the test that called it. Here it keeps the
    // indexing below within the hops that were really returned.
    ASSERT_EQ(count, hops.size());
    for (std::size_t i = 0; i < hops.size(); ++i) {
      EXPECT_EQ(i % 2 == 0 ? serverPid : ::getpid(), hops[i].pid) << "hop " << i;
      // Hops 0, 2, 4 are the server's and 1, 3, 5 the client's, so i % 2 picks the first hop of
      // the same side. Hop 7, for instance, must have the thread of hop 1, and the odd hops must
      // also be on the thread that made the outer call.
      EXPECT_EQ(hops[i % 2].tid, hops[i].tid) << "hop " << i << " ran on another thread";
      if (i % 2 == 1) {
        EXPECT_EQ(ThreadId(), hops[i].tid) << "hop " << i;
      }
    }
  }

  // Members are destroyed in reverse order, so the environment, declared first, outlasts the
  // server, the connector and the connection that were set up under it.
  TransportEnvironment environment;
  ReportCapture reports;
  TestServer local;
  std::shared_ptr<ipc2::Connector> client = std::make_shared<ipc2::Connector>();
  std::unique_ptr<PeerProcess> remote;
  pid_t serverPid = ::getpid();
  std::shared_ptr<ipc2::ConnectionHandler> connection;
  std::shared_ptr<PeerState> clientState = std::make_shared<PeerState>();
};

TEST_P(PeerServer, SessionCallsReachTheServersObject) {
  EXPECT_FALSE(connection->IsServer());
  EXPECT_EQ(1, connection->GetModuleId("accounti"));
  // Only "accounti" was named when connecting. Another module asked for later still gets an id,
  // the next one after 1.
  EXPECT_EQ(2, connection->GetModuleId("accountsettings"));
  EXPECT_EQ(serverPid, CallInt(*connection, PeerCall(0, PeerStub::kPid)));
  std::shared_ptr<zam::iface::accounti::IServerSession> session = PeerCall::NewSession(connection, 1);
  ASSERT_TRUE(session);
  EXPECT_EQ("session 1", session->getAccountId());
  session->setAccountId("abc");
  EXPECT_TRUE(session->checkAccountId("abc"));
  EXPECT_FALSE(session->checkAccountId("abd"));
  session->setVerificationLevel(true);
  EXPECT_TRUE(session->getVerificationLevel());
  session->setAccountingBehavior(zam::iface::accounti::ACCOUNTINGBEHAVIOR_FIXED);
  EXPECT_EQ(zam::iface::accounti::ACCOUNTINGBEHAVIOR_FIXED, session->getAccountingBehavior());
  // 1LL << 40 does not fit in 32 bits, and its low 32 bits are all zero. If the field were cut to
  // an int on the way, the server would see 0 rather than a nearly right number.
  session->setAccountingData({"anna", "host", "app", 42}, {"abc", "doc", 2, 3, 1LL << 40});
  session->ping();
  EXPECT_EQ(zam::iface::accounti::RESULT_NO_ERROR, session->setAccountidFile("/nowhere"));
  // The object behind the session can be inspected directly only when the server lives in this
  // process.
  if (GetParam() != Where::OtherProcess) {
    auto* object = dynamic_cast<testing_support::FakeServerSession*>(local->state->Session(1).get());
    ASSERT_NE(nullptr, object);
    EXPECT_EQ("anna", object->submitter.userName);
    EXPECT_EQ(1LL << 40, object->accounting.bytes);
    // setAccountidFile was the last call made, so ping stands one before it, at size - 2.
    EXPECT_EQ("ping", object->Calls()[object->Calls().size() - 2]);
  }
}

// A socket lane is watched by the process's reactor: it costs its socket, on either end, and no
// epoll set or eventfd of its own (which made an idle connection cost four descriptors an end).
TEST_P(PeerServer, IdleConnectionsCostTheirSocketsAndNothingElse) {
  // Sockets in this process per connection: both ends here, the client's alone, or none.
  int socketsEach = 0;
  switch (GetParam()) {
    case Where::InProcess:
      break;
    case Where::OtherProcess:
      socketsEach = 1;
      break;
    case Where::SocketHere:
    case Where::Tls:
      socketsEach = 2;
      break;
  }
  // Shared memory would give the lanes a channel of another kind, watched otherwise.
  environment.Set("IPC2_SHM", "off");
  // The fixture's own connection was opened before shared memory was switched off, so it cannot
  // serve as the model. The connections measured here are all made after the change.
  const std::string address = GetParam() == Where::SocketHere ? environment.SocketOf(kName)
                              : GetParam() == Where::Tls     ? local->TlsAddresses()[0]
                                                             : "";
  // The first socket lane of this process makes the reactor's own set and eventfd.
  std::shared_ptr<ipc2::ConnectionHandler> first = client->ConnectImpl(kName, address, {"accounti"});
  ASSERT_TRUE(first);
  // Counted with one such connection already open, so that what the process makes once for all of
  // them is not charged to the twenty that follow.
  const testing_support::Descriptors before = testing_support::Descriptors::Now();
  constexpr int kConnections = 20;
  std::vector<std::shared_ptr<ipc2::ConnectionHandler>> idle;
  for (int i = 0; i < kConnections; ++i) {
    idle.push_back(client->ConnectImpl(kName, address, {"accounti"}));
    ASSERT_TRUE(idle.back()) << "connection " << i;
  }
  // The server's end of the last one is admitted before its hello reaches the client.
  const testing_support::Descriptors after = testing_support::Descriptors::Now();
  // Twenty connections come to 40 sockets when both ends are here, 20 when only the client is, and
  // 0 in process.
  EXPECT_EQ(kConnections * socketsEach, after.sockets - before.sockets);
  EXPECT_EQ(0, after.epollSets - before.epollSets);
  EXPECT_EQ(0, after.eventFds - before.eventFds);
  // The total must grow by exactly the number of sockets, which catches descriptors of kinds that
  // are not counted by name above.
  EXPECT_EQ(kConnections * socketsEach, after.total - before.total) << "nothing else";
  // Still served: the lanes make what they need when they need it.
  EXPECT_EQ(serverPid, CallInt(*idle.back(), PeerCall(0, PeerStub::kPid)));
}

TEST_P(PeerServer, NestedCallsStayOnTheWaitingThreadsWithTheCallersLockHeld) {
  int callback = PeerStub::Export(connection, clientState);
  // Held across the whole chain: a callback on any other thread of this process could not get
  // it, and would say so.
  std::lock_guard<CallerLock> held(clientState->callerLock);
  // A bounce of n gives n + 1 hops: 9 here gives ten, five at the server and five in this process.
  // The lock is already held by this thread, so a callback can take it again only if it runs on
  // this same thread.
  std::shared_ptr<ipc2::ByteStream> reply =
      PeerCall(0, PeerStub::kBounce).Int(9).Int(callback).Byte(PeerStub::kTakeLock).Send(*connection);
  ASSERT_TRUE(reply);
  std::vector<Hop> hops = PeerCall::ReadHops(*reply);
  ExpectChainOnOneThreadPerProcess(hops, 10);
  for (std::size_t i = 0; i < hops.size(); ++i) EXPECT_TRUE(hops[i].locked) << "hop " << i;
}

// Six threads run ten chains each over one connection, so a callback delivered to the wrong
// waiting caller shows as a foreign thread id.
TEST_P(PeerServer, ConcurrentChainsEachStayOnTheirOwnThreads) {
  int callback = PeerStub::Export(connection, clientState);
  std::vector<std::thread> callers;
  std::atomic<int> good{0};
  for (int t = 0; t < 6; ++t) {
    callers.emplace_back([&] {
      for (int round = 0; round < 10; ++round) {
        std::shared_ptr<ipc2::ByteStream> reply =
            PeerCall(0, PeerStub::kBounce).Int(5).Int(callback).Byte(0).Send(*connection);
        // Leaving early is enough to fail the test: the rounds not run are missing from the 60
        // expected at the end.
        if (!reply) return;
        std::vector<Hop> hops = PeerCall::ReadHops(*reply);
        bool mine = hops.size() == 6;
        for (std::size_t i = 1; i < hops.size(); i += 2) mine = mine && hops[i].tid == ThreadId();
        // Server hops are compared with hop 0 of the same round only. Between rounds the server is
        // free to serve a caller on another thread.
        for (std::size_t i = 2; i < hops.size(); i += 2) mine = mine && hops[i].tid == hops[0].tid;
        if (mine) ++good;
      }
    });
  }
  for (std::thread& caller : callers) caller.join();
  EXPECT_EQ(60, good.load());
}

TEST_P(PeerServer, ManyThreadsOnOneConnectionEachGetTheirOwnReply) {
  std::shared_ptr<zam::iface::accounti::IServerSession> session = PeerCall::NewSession(connection, 1);
  ASSERT_TRUE(session);
  std::vector<std::thread> callers;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 16; ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs.
    callers.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        // Sizes run from 1 to 235 and can coincide: thread 0 in round 13 and thread 1 in round 0
        // both ask for 14 bytes. The fill byte t is what then tells one thread's reply from
        // another's.
        int size = 1 + t * 13 + i;
        std::shared_ptr<ipc2::ByteStream> reply =
            PeerCall(0, PeerStub::kEcho).Int(size).Byte(static_cast<unsigned char>(t)).Send(*connection);
        bool right = reply && reply->Size() == static_cast<unsigned int>(size) &&
                     std::all_of(reply->Data(), reply->Data() + reply->Size(), [t](unsigned char b) { return b == t; });
        right = right && session->checkAccountId("session 1") && !session->checkAccountId(std::to_string(t));
        if (!right) ++wrong;
      }
    });
  }
  for (std::thread& caller : callers) caller.join();
  EXPECT_EQ(0, wrong.load());
}

TEST_P(PeerServer, RequestsOfSeveralThreadsAreServedAtTheSameTime) {
  // Each call returns true only once all eight are inside the server together.
  std::vector<std::future<std::int32_t>> met;
  for (int t = 0; t < 8; ++t) {
    // std::launch::async is essential. A deferred call would start only at get(), one after the
    // other, and the eight would never meet in the server. A lost reply counts as -1, which also
    // fails the comparison.
    met.push_back(std::async(std::launch::async, [&] {
      std::shared_ptr<ipc2::ByteStream> reply = PeerCall(0, PeerStub::kRendezvous).Int(8).Send(*connection);
      return reply ? static_cast<std::int32_t>(*reply->Read(1)) : -1;
    }));
  }
  for (auto& one : met) EXPECT_EQ(1, one.get());
}

TEST_P(PeerServer, CallbacksOutsideAChainAreServedBesideTheWaitingCaller) {
  int callback = PeerStub::Export(connection, clientState);
  std::shared_ptr<ipc2::ByteStream> reply =
      PeerCall(0, PeerStub::kBounce).Int(1).Int(callback).Byte(PeerStub::kFromNewThread).Send(*connection);
  ASSERT_TRUE(reply);
  std::vector<Hop> hops = PeerCall::ReadHops(*reply);
  // A bounce of 1 gives two hops, the server's and one callback into this process.
  ASSERT_EQ(2u, hops.size());
  EXPECT_EQ(::getpid(), hops[1].pid);
  if (GetParam() != Where::InProcess) {
    EXPECT_NE(ThreadId(), hops[1].tid) << "served by the connection's threads";
  }
}

TEST_P(PeerServer, FailuresFailOnlyTheirOwnCall) {
  std::shared_ptr<zam::iface::accounti::IServerSession> session = PeerCall::NewSession(connection, 1);
  ASSERT_TRUE(session);
  int sessionId = std::dynamic_pointer_cast<zam::iface::accounti::ServerSessionProxy>(session)->GetObjectId();
  struct Failing {
    const char* name;
    PeerCall call;
    std::string what;
  };
  // The last case sends a method its arguments are missing from. Object id, module and method take
  // 4 + 1 + 4 bytes, so the first read of an argument asks for 4 bytes at offset 9 and finds 0
  // left.
  const Failing kFailing[] = {
      {"implementation throws", PeerCall(0, PeerStub::kFail).Text("disk full"), "disk full"},
      {"unknown object", PeerCall(77, PeerStub::kPid), "no object with id 77 on this connection"},
      {"unknown method", PeerCall(0, 999), "object 0 refused the request"},
      {"argument cut off", PeerCall(sessionId, 19),
       "message too short: 4 bytes asked at offset 9, 0 left"},
  };
  for (const Failing& c : kFailing) {
    try {
      c.call.Send(*connection);
      ADD_FAILURE() << "no error for " << c.name;
    } catch (const ipc2::RemoteError& error) {
      EXPECT_EQ(c.what, error.what()) << c.name;
    }
    // Asked after each failure, since an error that spoilt the connection would otherwise surface
    // only in a later case.
    EXPECT_EQ(serverPid, CallInt(*connection, PeerCall(0, PeerStub::kPid))) << "usable after " << c.name;
  }
  // Shorter than an object id: the serving runtime itself cannot read it. In process that
  // reaches the caller as it is; over a socket it is the far side's failure.
  auto cut = connection->Allocate(2);
  cut->Write("\x01\x00", 2);
  if (GetParam() == Where::InProcess) {
    EXPECT_THROW(connection->Send(cut, true), ipc2::MalformedMessage);
  } else {
    EXPECT_THROW(connection->Send(cut, true), ipc2::RemoteError);
  }
  EXPECT_EQ("session 1", session->getAccountId());
}

TEST_P(PeerServer, StubCountsAndObjectsReturnToTheirStartWhenTheClientLetsGo) {
  // The 1 is the root stub, which stays for as long as the connection does.
  EXPECT_EQ(1, CallInt(*connection, PeerCall(0, PeerStub::kStubCount)));
  {
    // Root and two sessions make three stubs, though three proxies were asked for. Object 1 was
    // handed out twice, so its stub can go only when both counts have come back after this block.
    auto first = PeerCall::NewSession(connection, 1);
    auto again = PeerCall::NewSession(connection, 1);  // the same proxy, counted twice
    auto second = PeerCall::NewSession(connection, 2);
    EXPECT_EQ(first, again);
    EXPECT_EQ(3, CallInt(*connection, PeerCall(0, PeerStub::kStubCount)));
    EXPECT_EQ(2, CallInt(*connection, PeerCall(0, PeerStub::kLiveSessions)));
  }
  // Nothing waits for the answer to a release: the far end takes it back a moment later.
  for (int i = 0; i < 500 && (CallInt(*connection, PeerCall(0, PeerStub::kStubCount)) != 1 ||
                              CallInt(*connection, PeerCall(0, PeerStub::kLiveSessions)) != 0);
       ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(1, CallInt(*connection, PeerCall(0, PeerStub::kStubCount)));
  EXPECT_EQ(0, CallInt(*connection, PeerCall(0, PeerStub::kLiveSessions)));
}

// The serving end learns who called from the connection, not from anything the caller sends:
// here the caller is this test process, whether the server lives here or in another process.
TEST_P(PeerServer, TheServingEndKnowsItsCaller) {
  // The caller is known only to a thread while it serves a call; this one is making calls, so
  // there is none.
  EXPECT_EQ(std::nullopt, ipc2::Caller::Current()) << "this thread serves nothing";
  std::shared_ptr<ipc2::ByteStream> reply = PeerCall(0, PeerStub::kCaller).Send(*connection);
  ASSERT_TRUE(reply);
  std::shared_ptr<ipc2::ByteStream> subject = PeerCall(0, PeerStub::kCallerSubject).Send(*connection);
  ASSERT_TRUE(subject);
  if (GetParam() == Where::Tls) {
    // Known by its certificate alone: no process, and no user of this machine.
    EXPECT_EQ(0, PeerCall::ReadInt(*reply));
    EXPECT_EQ(-1, PeerCall::ReadInt(*reply));
    // The certificate was issued for /CN=printhost1/O=Site; the subject is given with its last
    // part first.
    EXPECT_EQ("O=Site,CN=printhost1", PeerCall::ReadText(*subject));
    return;
  }
  // Each ReadInt moves on through the reply: the process id comes first, then the user id.
  EXPECT_EQ(::getpid(), PeerCall::ReadInt(*reply));
  EXPECT_EQ(static_cast<int>(::getuid()), PeerCall::ReadInt(*reply));
  EXPECT_EQ("", PeerCall::ReadText(*subject));
}

TEST_P(PeerServer, LargeMessagesCrossWhole) {
  // The odd 3 bytes keep the size from being a multiple of any even block size, so a short last
  // piece has to arrive too. The mirror is large in both directions, the echo below only in its
  // reply.
  const std::size_t size = 6 * 1024 * 1024 + 3;
  PeerCall mirror(0, PeerStub::kMirror);
  mirror.Fill(size, 0x5a);
  std::shared_ptr<ipc2::ByteStream> reply = mirror.Send(*connection);
  ASSERT_TRUE(reply);
  ASSERT_EQ(size, reply->Size());
  EXPECT_TRUE(std::all_of(reply->Data(), reply->Data() + size, [](unsigned char b) { return b == 0x5a; }));
  reply = PeerCall(0, PeerStub::kEcho).Int(5 * 1024 * 1024).Byte(7).Send(*connection);
  ASSERT_TRUE(reply);
  EXPECT_EQ(5u * 1024 * 1024, reply->Size());
}

INSTANTIATE_TEST_SUITE_P(Transports, PeerServer,
                         ::testing::Values(Where::InProcess, Where::SocketHere, Where::OtherProcess, Where::Tls),
                         NameOf);

// A server in another process, for what needs it killed or set differently.
class OtherProcessServer : public ::testing::Test {
 protected:
  // The strings are extra variables for the child alone. EXPECT is used because ASSERT cannot
  // stand in a function that returns a value.
  std::unique_ptr<PeerProcess> Serve(const std::vector<std::string>& environment = {}) {
    auto server = std::make_unique<PeerProcess>(std::vector<std::string>{"serve", kName}, environment);
    EXPECT_TRUE(server->WaitForLine("ready"));
    return server;
  }
  std::shared_ptr<ipc2::ConnectionHandler> Connect() { return client->ConnectImpl(kName, "", {"accounti"}); }

  TransportEnvironment environment;
  ReportCapture reports;
  std::shared_ptr<ipc2::Connector> client = std::make_shared<ipc2::Connector>();
};

TEST_F(OtherProcessServer, KilledServerEndsBlockedCallsWithinASecondAndLaterOnesAtOnce) {
  auto server = Serve();
  auto connection = Connect();
  ASSERT_TRUE(connection);
  auto session = PeerCall::NewSession(connection, 1);
  ASSERT_TRUE(session);
  auto blocked = std::async(std::launch::async, [&] { return session->getAccountName("block"); });
  // The child prints this once the call is inside the server. Killing it earlier could end the
  // call before it was ever served, which is another case.
  ASSERT_TRUE(server->WaitForLine("block"));
  Clock::time_point killed = Clock::now();
  server->Kill(SIGKILL);
  ASSERT_EQ(std::future_status::ready, blocked.wait_for(5s));
  EXPECT_LT(Clock::now() - killed, 1s);
  // The proxy does not throw when its call is lost: it returns an empty name and makes a fatal
  // report, checked next.
  EXPECT_EQ("", blocked.get());
  EXPECT_THAT(reports.FatalMessages(), ::testing::ElementsAre(kLost));

  Clock::time_point later = Clock::now();
  EXPECT_FALSE(connection->IsConnected());
  // A plain Send on the dead connection gives null without a report, while the proxy call after it
  // reports its own loss. That makes two reports in all, one from before and one from here.
  EXPECT_EQ(nullptr, PeerCall(0, PeerStub::kPid).Send(*connection));
  EXPECT_EQ("", session->getAccountName("x"));
  EXPECT_LT(Clock::now() - later, 1s);
  EXPECT_EQ(2u, reports.Fatals().size()) << "only the proxy's own report for its call";
  session.reset();  // releasing on a dead connection stays quiet
  connection.reset();
  EXPECT_EQ(2u, reports.Fatals().size());
  // A child ended by a signal gives 128 plus the signal's number, here 128 + 9 = 137.
  EXPECT_EQ(128 + SIGKILL, server->Wait());
}

TEST_F(OtherProcessServer, CallTimeoutLosesTheCallAndDropsItsLateReply) {
  auto server = Serve();
  // Set after the child has started, so the limit applies to this end only, and before Connect, so
  // that the new connection takes it up.
  environment.Set("IPC2_CALL_TIMEOUT_MS", "500");
  auto connection = Connect();
  ASSERT_TRUE(connection);
  Clock::time_point start = Clock::now();
  // The server would hold this call far longer than 500 ms, so null can come only from the
  // timeout. The connection itself must outlive it.
  EXPECT_EQ(nullptr, PeerCall(0, PeerStub::kBlock).Int(20000).Send(*connection));
  EXPECT_GE(Clock::now() - start, 500ms);
  ASSERT_TRUE(server->WaitForLine("block"));
  EXPECT_TRUE(connection->IsConnected());
  // The blocked call now ends and its reply arrives late; the next call must get its own.
  ASSERT_TRUE(PeerCall(0, PeerStub::kRelease).Send(*connection));
  // Asked three times because the late reply may arrive during any of these calls. If it were
  // taken for an answer, the process id would be wrong.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(server->Pid(), CallInt(*connection, PeerCall(0, PeerStub::kPid)));
  EXPECT_THAT(reports.FatalMessages(), ::testing::IsEmpty());
  server->CloseInput();
  EXPECT_EQ(0, server->Wait());
}

TEST_F(OtherProcessServer, FrameLimitFailsOneCallOnEitherSideAndKeepsTheConnection) {
  // Each process reads its own environment, so the limit is given twice, to the child here and to
  // this process on the next line.
  auto server = Serve({"IPC2_FRAME_LIMIT=65536"});
  environment.Set("IPC2_FRAME_LIMIT", "65536");
  auto connection = Connect();
  ASSERT_TRUE(connection);
  try {
    // The request is small; its reply of 100000 bytes is what breaks the limit. The server's end
    // therefore refuses it, and the error comes back as a RemoteError.
    PeerCall(0, PeerStub::kEcho).Int(100000).Byte(1).Send(*connection);
    ADD_FAILURE() << "a reply beyond the limit came through";
  } catch (const ipc2::RemoteError& error) {
    EXPECT_STREQ("a message of 100000 bytes exceeds the frame limit of 65536 bytes (IPC2_FRAME_LIMIT)", error.what());
  }
  PeerCall large(0, PeerStub::kMirror);
  // The filling alone equals the limit, and the object and method ids in front of it push the
  // request over. It fails in this process with std::length_error, before anything is sent.
  large.Fill(65536, 0);
  EXPECT_THROW(large.Send(*connection), std::length_error) << "a request beyond the limit never leaves";
  EXPECT_EQ(65536u - 9, PeerCall(0, PeerStub::kEcho).Int(65536 - 9).Byte(1).Send(*connection)->Size());
  EXPECT_THAT(reports.FatalMessages(), ::testing::IsEmpty());
  server->CloseInput();
  EXPECT_EQ(0, server->Wait());
}

// A server in this process; its clients are other processes.
class ThisProcessServer : public ::testing::Test {
 protected:
  void SetUp() override { server->Register(kName); }
  // Does not wait for the child to be ready, because the line to wait for depends on the mode:
  // "block" for "callback", "ready" for "hold".
  std::unique_ptr<PeerProcess> Client(const std::string& mode) {
    return std::make_unique<PeerProcess>(std::vector<std::string>{mode, "-", kName});
  }

  TransportEnvironment environment;
  ReportCapture reports;
  TestServer server;
};

TEST_F(ThisProcessServer, ClientKilledInACallbackEndsTheServersCallAndReleasesItsObjects) {
  auto other = Client("callback");
  ASSERT_TRUE(other->WaitForLine("block")) << "the server's call back is blocked in the client";
  EXPECT_EQ(1, server->state->LiveSessions());
  Clock::time_point killed = Clock::now();
  other->Kill(SIGKILL);
  // The server's call into the client has to end as lost first; only then can the serving thread
  // let go and the connection drop its stubs.
  ASSERT_TRUE(server->state->WaitForEvent("nested-lost", 1, 5s));
  EXPECT_LT(Clock::now() - killed, 1s);
  ASSERT_TRUE(server->WaitForDisconnects(1));
  EXPECT_EQ(0u, server->Client(0)->StubCount());
  EXPECT_EQ(0, server->state->LiveSessions()) << "the dead client's objects are released";
  // Everyone else is still served.
  auto connection = std::make_shared<ipc2::Connector>()->ConnectImpl(kName, environment.SocketOf(kName), {"accounti"});
  ASSERT_TRUE(connection);
  EXPECT_EQ(::getpid(), CallInt(*connection, PeerCall(0, PeerStub::kPid)));
  EXPECT_THAT(reports.FatalMessages(), ::testing::IsEmpty());
}

TEST_F(ThisProcessServer, StubCountsOfEachClientReturnToTheirStartAsItLetsGo) {
  std::vector<std::unique_ptr<PeerProcess>> clients;
  for (int i = 0; i < 6; ++i) clients.push_back(Client("hold"));
  for (auto& other : clients) ASSERT_TRUE(other->WaitForLine("ready"));
  // Stubs are counted per connection, three on each of the six, while the session objects behind
  // them are shared.
  for (std::size_t i = 0; i < clients.size(); ++i) {
    ASSERT_TRUE(server->Client(i));
    EXPECT_EQ(3u, server->Client(i)->StubCount()) << "root and two sessions";
  }
  EXPECT_EQ(2, server->state->LiveSessions()) << "the clients share the two objects";
  // Half let go and leave, half are killed.
  for (std::size_t i = 0; i < clients.size(); ++i) {
    // Clients 0, 2 and 4 release and exit by themselves; 1, 3 and 5 are killed and release
    // nothing. The counts must come out the same for both.
    if (i % 2 == 0) {
      clients[i]->CloseInput();
      EXPECT_TRUE(clients[i]->WaitForLine("released"));
      EXPECT_EQ(0, clients[i]->Wait());
    } else {
      clients[i]->Kill(SIGKILL);
    }
  }
  ASSERT_TRUE(server->WaitForDisconnects(6));
  for (std::size_t i = 0; i < clients.size(); ++i) EXPECT_EQ(0u, server->Client(i)->StubCount());
  EXPECT_EQ(0, server->state->LiveSessions());
  EXPECT_THAT(reports.FatalMessages(), ::testing::IsEmpty());
}

TEST_F(ThisProcessServer, ClientThatLetsGoLeavesOnlyTheRootStub) {
  auto other = Client("hold");
  ASSERT_TRUE(other->WaitForLine("ready"));
  auto end = server->Client(0);
  ASSERT_TRUE(end);
  EXPECT_EQ(3u, end->StubCount());
  // The client gives up its sessions but stays connected, so the count falls to 1 by releases
  // alone. It reaches 0 only after the disconnect below, when the root stub goes too.
  other->WriteLine("release");
  ASSERT_TRUE(other->WaitForLine("released"));
  // Releases are not waited for: they arrive a moment after the client went on.
  for (int i = 0; i < 500 && end->StubCount() != 1u; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(1u, end->StubCount());
  other->CloseInput();
  EXPECT_EQ(0, other->Wait());
  ASSERT_TRUE(server->WaitForDisconnects(1));
  EXPECT_EQ(0u, end->StubCount());
}

TEST_F(ThisProcessServer, ServingThreadsOfASocketAreBounded) {
  // SetUp has already registered the server with the default settings. It is taken down and
  // registered again so that the two variables set in between apply to it.
  server->UnregisterServerImpl();
  environment.Set("IPC2_SERVE_THREADS", "2");
  environment.Set("IPC2_LANES", "1");  // the bound is per socket; a second lane would serve the third
  server->Register(kName);
  // The socket's address is given explicitly, since the name alone would lead to the server in
  // this process without a socket, and the bound would not be tested.
  auto connection = std::make_shared<ipc2::Connector>()->ConnectImpl(kName, environment.SocketOf(kName), {"accounti"});
  ASSERT_TRUE(connection);
  auto block = [&] { return PeerCall(0, PeerStub::kBlock).Int(20000).Send(*connection) != nullptr; };
  auto first = std::async(std::launch::async, block);
  auto second = std::async(std::launch::async, block);
  // Both threads must be occupied before the third request is sent, or it could find one free and
  // be answered at once.
  ASSERT_TRUE(server->state->WaitForEvent("block", 2, 20s));
  auto third = std::async(std::launch::async, [&] { return CallInt(*connection, PeerCall(0, PeerStub::kPid)); });
  EXPECT_EQ(std::future_status::timeout, third.wait_for(300ms)) << "a third request waits for a free thread";
  // Ends both blocked calls early. The third request, still waiting, then gets a thread and its
  // answer, which shows that it was held back and not dropped.
  server->state->Release();
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  EXPECT_EQ(::getpid(), third.get());
}

}  // namespace
