/*
 * Tests how a connection keeps the stubs it exports and the proxies it hands out, and how requests
 * find their stub. The table tests drive reference counts directly through a Recorder; the
 * dispatch tests feed raw request bytes to Dispatch and compare reply bytes or error texts. The
 * fixture tests join a client and a server end inside one process through a Connector, and the
 * quota tests bound both tables. Stubs made here own their connection while its table owns them,
 * so a test that leaves stubs in the table has to Close the connection.
 */
#include <ipc2/ipc2.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <accounti/ServerSessionProxy.h>
#include <accounti/ServerSessionStub.h>
#include <gtest/gtest.h>
#include <kiv/trace.h>

#include "FakeServerSession.h"
#include "Hex.h"
#include "Recorder.h"
#include "ReportCapture.h"

namespace ipc2 = zam::proglibs::ipc2;
using namespace zam::iface::accounti;
using testing_support::FakeServerSession;
using testing_support::Recorder;
using testing_support::ReportCapture;
using testing_support::StreamOf;

namespace {

// Hands the object out once, as sending it to the peer would: each call adds to the stub's count,
// so a test must release as many as it exported. The object's address and the type name together
// pick the stub, and the factory is for a pair not yet in the table. The stub gets shared pointers
// to both object and connection, which keeps the object alive for as long as the stub lives.
std::shared_ptr<ipc2::IStub> Export(const std::shared_ptr<ipc2::ConnectionHandler>& connection,
                                    const std::shared_ptr<FakeServerSession>& object, const std::string& type = "ServerSession") {
  return connection->GetOrCreateStub(object.get(), type, [object, connection](int id) {
    return std::make_shared<ServerSessionStub>(object, id, connection);
  });
}

TEST(ConnectionHandlerTables, ObjectIdsCountUpAndAreNeverReused) {
  auto connection = std::make_shared<Recorder>(2, true);
  auto a = std::make_shared<FakeServerSession>();
  auto b = std::make_shared<FakeServerSession>();
  EXPECT_EQ(1, Export(connection, a)->GetObjectId());
  EXPECT_EQ(2, Export(connection, b)->GetObjectId());
  EXPECT_EQ(1, Export(connection, a)->GetObjectId()) << "the same object is the same stub";
  EXPECT_EQ(3, Export(connection, a, "Other")->GetObjectId()) << "another type name is another stub";
  // Object a went out twice as "ServerSession", so releasing 2 brings that stub to zero. The
  // export as "Other" has a count of its own and does not keep id 1 in the table.
  connection->DecreaseStubReferenceCount(connection->GetStub(1), 2, "ServerSession");
  EXPECT_EQ(nullptr, connection->GetStub(1));
  EXPECT_EQ(4, Export(connection, a)->GetObjectId()) << "a released id is not given again";
  connection->Close();  // stubs hold their connection: closing breaks the cycle
}

TEST(ConnectionHandlerTables, RootStubsFirstHandOutIsItsInitialCount) {
  auto connection = std::make_shared<Recorder>(2, true);
  auto root = std::make_shared<FakeServerSession>();
  connection->InstallRootStub(std::make_shared<ServerSessionStub>(root, 0, connection), root.get(), "ServerSession");
  // The export finds the installed stub by its object and type, so it gets id 0 and not a new id.
  // If installing had counted as a hand-out as well, the single release below would leave a count
  // of 1 and the stub would stay.
  std::shared_ptr<ipc2::IStub> stub = Export(connection, root);
  EXPECT_EQ(0, stub->GetObjectId());
  connection->DecreaseStubReferenceCount(stub, 1, "ServerSession");
  EXPECT_EQ(0u, connection->StubCount()) << "one hand-out, one release";
}

TEST(ConnectionHandlerTables, ProxyTableDoesNotOwnItsProxies) {
  auto connection = std::make_shared<Recorder>(2);
  std::weak_ptr<ipc2::IProxy> watch;
  {
    // The proxy holds the connection, but the table holds the proxy only weakly. That leaves no
    // cycle: the end of this scope destroys the proxy, and no Close is needed.
    auto proxy = connection->GetOrCreateProxy(9, [connection] { return std::make_shared<ServerSessionProxy>(9, connection); });
    watch = proxy;
    EXPECT_EQ(1u, connection->ProxyCount());
  }
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(0u, connection->ProxyCount());
}

TEST(ConnectionHandlerTables, RemoveProxyLeavesALiveProxyOfTheSameId) {
  auto connection = std::make_shared<Recorder>(2);
  auto proxy = connection->GetOrCreateProxy(9, [connection] { return std::make_shared<ServerSessionProxy>(9, connection); });
  connection->RemoveProxy(9);  // as a dying predecessor of the same id would
  EXPECT_EQ(1u, connection->ProxyCount());
}

// A report sink may call into the runtime: the report of a count below zero is made with no
// table lock held (it deadlocked when it was made under it).
TEST(ConnectionHandlerTables, TheNegativeCountReportIsMadeWithoutTheTableLock) {
  auto connection = std::make_shared<Recorder>(2, true);
  auto object = std::make_shared<FakeServerSession>();
  std::shared_ptr<ipc2::IStub> stub = Export(connection, object);
  // No count in this test comes to 99, so a sink that did not run is told apart from one that saw
  // an empty table.
  std::size_t seen = 99;
  kiv::Sink previous = kiv::SetSink([&](const kiv::Report& report) {
    if (report.kind == kiv::ReportKind::Fatal) seen = connection->StubCount();
  });
  // One hand-out less three gives -2. The sink still sees one stub because the report comes before
  // the drop.
  connection->DecreaseStubReferenceCount(stub, 3, "ServerSession");
  kiv::SetSink(previous);
  EXPECT_EQ(1u, seen) << "the sink ran, and could look at the table";
  EXPECT_EQ(0u, connection->StubCount()) << "a count below zero drops the stub";
}

// A hand-out that comes between a release's count and its drop keeps the stub: the far end
// holds it again.
TEST(ConnectionHandlerTables, AHandOutDuringTheLastReleaseKeepsTheStub) {
  auto connection = std::make_shared<Recorder>(2, true);
  auto object = std::make_shared<FakeServerSession>();
  std::shared_ptr<ipc2::IStub> stub = Export(connection, object);
  kiv::Sink previous = kiv::SetSink([&](const kiv::Report& report) {
    // Exporting from inside the sink puts the hand-out exactly between the count and the drop, on
    // one thread, so the test does not depend on a race.
    if (report.kind == kiv::ReportKind::Fatal) Export(connection, object);
  });
  connection->DecreaseStubReferenceCount(stub, 2, "ServerSession");  // to -1, reported
  kiv::SetSink(previous);
  EXPECT_EQ(stub, connection->GetStub(1)) << "handed out again while its count was taken";
  connection->Close();
}

// A stub whose every request fails as an implementation might.
struct ThrowingSession : FakeServerSession {
  void ping() override { throw std::runtime_error("disk full"); }
};

TEST(ConnectionHandlerDispatch, FailuresBecomeRemoteErrorsAndNeverCrash) {
  ReportCapture reports;
  auto connection = std::make_shared<Recorder>(2, true);
  auto object = std::make_shared<ThrowingSession>();
  Export(connection, object);
  struct Failing {
    const char* request;
    const char* what;
  };
  // The first four bytes are the object id, lowest byte first: 07 00 00 00 asks for object 7,
  // which was not exported. In the last row the id, one byte and a four-byte number take 9 bytes,
  // so the four-byte read that follows starts at offset 9 and finds only the two bytes 05 00.
  const Failing kFailing[] = {
      {"07 00 00 00 02 09 00 00 00", "no object with id 7 on this connection"},
      {"01 00 00 00 02 09 00 00 00", "disk full"},
      {"01 00 00 00 02 08 00 00 00", "object 1 refused the request"},
      {"01 00 00 00 02 10 00 00 00 05 00", "message too short: 4 bytes asked at offset 9, 2 left"},
  };
  for (const Failing& c : kFailing) {
    try {
      connection->Dispatch(StreamOf(c.request));
      ADD_FAILURE() << "no error for " << c.request;
    } catch (const ipc2::RemoteError& error) {
      EXPECT_EQ(c.what, std::string(error.what())) << c.request;
    }
  }
  // Two bytes cannot even hold the object id. This is expected as MalformedMessage, unlike the
  // rows above, where a complete id was read first.
  EXPECT_THROW(connection->Dispatch(StreamOf("01 00")), ipc2::MalformedMessage);
  connection->Close();
}

TEST(ConnectionHandlerDispatch, ReplyComesBackFromTheAddressedStub) {
  auto connection = std::make_shared<Recorder>(2, true);
  auto object = std::make_shared<FakeServerSession>();
  object->accountId = "abc";
  Export(connection, object);
  auto reply = connection->Dispatch(StreamOf("01 00 00 00 02 11 00 00 00"));
  // A string travels as a four-byte length, lowest byte first, and then its bytes: 3, then "abc".
  EXPECT_EQ("03 00 00 00 61 62 63", testing_support::HexOf(*reply));
  connection->Close();
}

// The ways a stub leaves its table.
struct Leaving {
  const char* how;
  void (*leave)(ipc2::ConnectionHandler& connection, const std::shared_ptr<ipc2::IStub>& stub);
};
const Leaving kLeaving[] = {
    {"released", [](ipc2::ConnectionHandler& c, const std::shared_ptr<ipc2::IStub>& stub) {
       // Releases a single hand-out, so it empties the count only if the test exported the stub
       // exactly once.
       c.DecreaseStubReferenceCount(stub, 1, "ServerSession");
     }},
    {"closed", [](ipc2::ConnectionHandler& c, const std::shared_ptr<ipc2::IStub>&) { c.Close(); }},
};

// A thread finds the stub it served last again without the table lock. A stub that has left the
// table is not served any more, even while something else still holds it, whichever way it left;
// nor is one of another connection with the same id.
TEST(ConnectionHandlerDispatch, AStubThatLeftItsTableIsNotServedAgain) {
  const char* const kGetAccountId = "01 00 00 00 02 11 00 00 00";
  for (const Leaving& c : kLeaving) {
    auto connection = std::make_shared<Recorder>(2, true);
    auto object = std::make_shared<FakeServerSession>();
    std::shared_ptr<ipc2::IStub> held = Export(connection, object);
    // This request makes the thread remember the stub. Without it the second request would have to
    // go through the table, and the test would not reach the remembered path. The pointer in held
    // keeps the stub alive, so being alive cannot be what decides whether it is served.
    connection->Dispatch(StreamOf(kGetAccountId));
    c.leave(*connection, held);
    try {
      connection->Dispatch(StreamOf(kGetAccountId));
      ADD_FAILURE() << "served after it was " << c.how;
    } catch (const ipc2::RemoteError& error) {
      EXPECT_EQ("no object with id 1 on this connection", std::string(error.what())) << c.how;
    }
    // In the "closed" case this is the second Close, so closing twice has to be harmless.
    connection->Close();
  }
}

// An implementation that says when it is destroyed, and whose ping can be held.
struct HeldSession : FakeServerSession {
  explicit HeldSession(std::atomic<bool>& gone) : gone_(gone) {}
  ~HeldSession() override { gone_.store(true); }
  void ping() override {
    if (!hold) return;
    entered.store(true);
    while (!go.load()) std::this_thread::yield();
  }
  std::atomic<bool>& gone_;
  // Plain, because the thread that sets it is the one that then runs ping. The two flags below
  // pass between threads and have to be atomic.
  bool hold = false;
  std::atomic<bool> entered{false};
  std::atomic<bool> go{false};
};

// A thread that serves the stub it found again without the table lock holds no count of it. A
// stub that leaves its table meanwhile, however it leaves, waits until that request returns:
// its implementation is not destroyed under the call, and goes once the call is done.
TEST(ConnectionHandlerDispatch, AStubThatLeavesWhileItServesGoesOnceTheRequestIsDone) {
  const char* const kPing = "01 00 00 00 02 09 00 00 00";
  for (const Leaving& c : kLeaving) {
    std::atomic<bool> gone{false};
    auto connection = std::make_shared<Recorder>(2, true);
    auto object = std::make_shared<HeldSession>(gone);
    // The test gives up its own shared pointer, so that only the stub keeps the implementation
    // alive. The raw pointer stays usable while ping is held, and must not be touched once go is
    // set, since the object may be destroyed from then on.
    HeldSession* session = object.get();
    std::shared_ptr<ipc2::IStub> stub = Export(connection, object);
    object.reset();
    std::thread server([&] {
      connection->Dispatch(StreamOf(kPing));  // remembered by this thread
      session->hold = true;
      connection->Dispatch(StreamOf(kPing));  // served without a count, and held in ping
    });
    while (!session->entered.load()) std::this_thread::yield();
    // Only the stub's destruction may wait for the request, not this call: go is set further down
    // by this same thread, so a leave that blocked until ping returned would hang the test.
    c.leave(*connection, stub);
    stub.reset();
    EXPECT_FALSE(gone.load()) << "destroyed under its call once it was " << c.how;
    session->go.store(true);
    server.join();
    EXPECT_TRUE(gone.load()) << "kept after its call once it was " << c.how;
    connection->Close();
  }
}

// Only the stub that a thread serves waits for it: another that leaves meanwhile goes at once.
TEST(ConnectionHandlerDispatch, AStubThatLeavesBesideAnotherThatServesGoesAtOnce) {
  std::atomic<bool> heldGone{false};
  std::atomic<bool> otherGone{false};
  auto connection = std::make_shared<Recorder>(2, true);
  auto held = std::make_shared<HeldSession>(heldGone);
  HeldSession* session = held.get();
  Export(connection, held);
  auto other = std::make_shared<HeldSession>(otherGone);
  // The held session has id 1 and this one id 2. Both requests below address id 1, so no call is
  // under way on this stub when it is released.
  std::shared_ptr<ipc2::IStub> otherStub = Export(connection, other);
  other.reset();
  std::thread server([&] {
    connection->Dispatch(StreamOf("01 00 00 00 02 09 00 00 00"));
    session->hold = true;
    connection->Dispatch(StreamOf("01 00 00 00 02 09 00 00 00"));
  });
  while (!session->entered.load()) std::this_thread::yield();
  connection->DecreaseStubReferenceCount(otherStub, 1, "ServerSession");
  otherStub.reset();
  // Checked before go is set, while ping on the other stub is certain to be still held.
  EXPECT_TRUE(otherGone.load()) << "kept for a call to another stub";
  session->go.store(true);
  server.join();
  EXPECT_FALSE(heldGone.load());
  connection->Close();
}

TEST(ConnectionHandlerDispatch, ARequestReachesTheRootStubInstalledLast) {
  const char* const kGetAccountId = "00 00 00 00 02 11 00 00 00";
  auto connection = std::make_shared<Recorder>(2, true);
  auto first = std::make_shared<FakeServerSession>();
  first->accountId = "a";
  auto second = std::make_shared<FakeServerSession>();
  second->accountId = "b";
  // Kept in a local so that the replaced stub outlives its place in the table. Both stubs have id
  // 0, and the first request makes this thread remember the old one, so neither the id nor the
  // stub being alive shows that it is out of date.
  auto firstStub = std::make_shared<ServerSessionStub>(first, 0, connection);
  connection->InstallRootStub(firstStub, first.get(), "ServerSession");
  EXPECT_EQ("01 00 00 00 61", testing_support::HexOf(*connection->Dispatch(StreamOf(kGetAccountId))));
  connection->InstallRootStub(std::make_shared<ServerSessionStub>(second, 0, connection), second.get(), "ServerSession");
  EXPECT_EQ("01 00 00 00 62", testing_support::HexOf(*connection->Dispatch(StreamOf(kGetAccountId))))
      << "the replaced root, still held here, answered";
  connection->Close();
}

TEST(ConnectionHandlerDispatch, EachConnectionServesItsOwnStubOfAnId) {
  const char* const kGetAccountId = "01 00 00 00 02 11 00 00 00";
  auto one = std::make_shared<Recorder>(2, true);
  auto other = std::make_shared<Recorder>(2, true);
  auto a = std::make_shared<FakeServerSession>();
  a->accountId = "a";
  auto b = std::make_shared<FakeServerSession>();
  b->accountId = "b";
  Export(one, a);
  Export(other, b);
  EXPECT_EQ("01 00 00 00 61", testing_support::HexOf(*one->Dispatch(StreamOf(kGetAccountId))));
  EXPECT_EQ("01 00 00 00 62", testing_support::HexOf(*other->Dispatch(StreamOf(kGetAccountId))));
  // Both stubs have id 1 on their own connections. Going back to the first connection catches a
  // thread that remembers a stub by id alone, which would answer "b" here.
  EXPECT_EQ("01 00 00 00 61", testing_support::HexOf(*one->Dispatch(StreamOf(kGetAccountId))));
  one->Close();
  other->Close();
}

// An in-process server: a connector registered under a test name whose root stub serves a
// fake session.
struct InProcessFixture : ::testing::Test {
  // The members below are initialised before this body runs, so root and connector are ready here.
  // The factory reads root whenever it is called, while the address passed beside it is taken
  // once.
  InProcessFixture() {
    connector->RegisterServerImpl(
        "CONNECTIONTEST", false, "ServerSession", root.get(),
        [this](unsigned int id, std::shared_ptr<ipc2::ConnectionHandler> connection) -> std::shared_ptr<ipc2::IStub> {
          return std::make_shared<ServerSessionStub>(root, static_cast<int>(id), connection);
        },
        {"accounti", "accountsettings"});
  }
  std::shared_ptr<ipc2::ConnectionHandler> Connect(std::vector<std::string> modules = {"accounti"}) {
    return connector->ConnectImpl("CONNECTIONTEST", "", std::move(modules));
  }

  std::shared_ptr<FakeServerSession> root = std::make_shared<FakeServerSession>();
  std::shared_ptr<ipc2::Connector> connector = std::make_shared<ipc2::Connector>();
  ReportCapture reports;
};

TEST_F(InProcessFixture, CallsReachTheRootStubOfTheServerEnd) {
  root->accountId = "abc";
  auto client = Connect();
  ASSERT_TRUE(client);
  EXPECT_FALSE(client->IsServer());
  // Module ids follow the order of the server's registered list, from 1, and 0 means not carried.
  // The client asked for "accounti" alone, yet "accountsettings" has its id too.
  EXPECT_EQ(1, client->GetModuleId("accounti"));
  EXPECT_EQ(2, client->GetModuleId("accountsettings"));
  EXPECT_EQ(0, client->GetModuleId("other"));
  auto proxy = std::make_shared<ServerSessionProxy>(0, client);
  EXPECT_EQ("abc", proxy->getAccountId());
  proxy->setVerificationLevel(true);
  EXPECT_TRUE(root->level);
  EXPECT_TRUE(reports.Reports().empty());
}

TEST_F(InProcessFixture, ClosingLosesLaterCallsAndDropsTheStubs) {
  auto client = Connect();
  auto proxy = std::make_shared<ServerSessionProxy>(0, client);
  std::weak_ptr<FakeServerSession> watch = root;
  root.reset();
  connector->UnregisterServerImpl();  // the registration no longer holds the object either
  connector.reset();
  client->Close();
  EXPECT_FALSE(client->IsConnected());
  EXPECT_TRUE(watch.expired()) << "closing dropped the root stub and with it the implementation";
  // A call on a closed connection does not throw: it returns an empty value and makes one fatal
  // report.
  EXPECT_EQ("", proxy->getAccountId());
  EXPECT_EQ(1u, reports.Fatals().size());
}

TEST_F(InProcessFixture, ClientEndGoingAwayReleasesWhatTheServerExportedForIt) {
  std::weak_ptr<FakeServerSession> watch = root;
  {
    auto client = Connect();
    auto proxy = std::make_shared<ServerSessionProxy>(0, client);
    proxy->ping();
    // Drops the other holders of the object while the client still lives, so that what expires
    // after the scope shows the connection's own release. No Close is called: destroying the proxy
    // and then the client has to be enough.
    root.reset();
    connector->UnregisterServerImpl();
  }
  EXPECT_TRUE(watch.expired());
}

TEST_F(InProcessFixture, ConnectFailsCleanlyWithoutTheServerOrItsModules) {
  // An unknown server is an ordinary outcome and gives null without a report. A known server that
  // lacks a requested module gives null as well, but with a fatal report naming the module.
  EXPECT_EQ(nullptr, connector->ConnectImpl("NOSUCHSERVER", "", {"accounti"}));
  EXPECT_TRUE(reports.Reports().empty());
  EXPECT_EQ(nullptr, Connect({"accounti", "unknown"}));
  ASSERT_EQ(1u, reports.Fatals().size());
  EXPECT_EQ("The server CONNECTIONTEST does not carry the module unknown", reports.Fatals()[0].message);
  connector->UnregisterServerImpl();
  EXPECT_EQ(nullptr, Connect());
}

TEST_F(InProcessFixture, ALiveRegistrationIsNeverTakenOver) {
  auto other = std::make_shared<ipc2::Connector>();
  other->RegisterServerImpl("CONNECTIONTEST", false, "ServerSession", nullptr,
                            [](unsigned int, std::shared_ptr<ipc2::ConnectionHandler>) { return nullptr; }, {"accounti"});
  ASSERT_EQ(1u, reports.Fatals().size());
  auto client = Connect();
  ASSERT_TRUE(client) << "the first registration still serves";
  // The refused connector must not take the name with it when it is destroyed, so a further
  // Connect has to succeed.
  other.reset();
  EXPECT_TRUE(Connect());
}

}  // namespace

namespace {

// Sets IPC2_OBJECT_LIMIT for the connections made while it lives.
struct ObjectLimit {
  explicit ObjectLimit(const char* value) { setenv("IPC2_OBJECT_LIMIT", value, 1); }
  ~ObjectLimit() { unsetenv("IPC2_OBJECT_LIMIT"); }
};

TEST(ConnectionHandlerQuota, APeerOverTheObjectLimitLosesItsConnectionWithOneReport) {
  ReportCapture reports;
  // Has to come before the connections, which read the limit when they are constructed.
  ObjectLimit limit("2");
  auto server = std::make_shared<Recorder>(2, true);
  auto a = std::make_shared<FakeServerSession>();
  auto b = std::make_shared<FakeServerSession>();
  auto c = std::make_shared<FakeServerSession>();
  Export(server, a);
  Export(server, b);
  // The limit counts objects, not hand-outs: a and b fill the limit of 2, a again finds its stub,
  // and c would be the third.
  EXPECT_NO_THROW(Export(server, a)) << "a further hand-out of a held object is no new object";
  EXPECT_THROW(Export(server, c), std::length_error);
  EXPECT_FALSE(server->IsConnected());
  EXPECT_EQ(0u, server->StubCount()) << "closing dropped what the connection held";
  Export(server, c);
  EXPECT_EQ(0u, server->StubCount()) << "and a closed connection holds nothing new";

  auto client = std::make_shared<Recorder>(2, false);
  auto make = [client](int id) {
    return [client, id] { return std::make_shared<ServerSessionProxy>(id, client); };
  };
  // The results are kept in locals because the proxy table does not own them. Dropped at once,
  // they would leave the table and the third request would not exceed the limit.
  auto first = client->GetOrCreateProxy(1, make(1));
  auto second = client->GetOrCreateProxy(2, make(2));
  EXPECT_EQ(first, client->GetOrCreateProxy(1, make(1)));
  EXPECT_THROW(client->GetOrCreateProxy(3, make(3)), std::length_error);
  EXPECT_FALSE(client->IsConnected());

  std::vector<std::string> expected = {
      "The peer asked this end to hold more than 2 exported objects (IPC2_OBJECT_LIMIT); its connection is closed",
      "The peer asked this end to hold more than 2 objects of the peer (IPC2_OBJECT_LIMIT); its connection is closed"};
  EXPECT_EQ(expected, reports.FatalMessages()) << "one report per connection";
}

TEST(ConnectionHandlerQuota, AnUnreadableLimitIsReportedAndTheDefaultUsed) {
  ReportCapture reports;
  ObjectLimit limit("many");
  auto connection = std::make_shared<Recorder>(2, true);
  EXPECT_EQ(std::vector<std::string>{"IPC2_OBJECT_LIMIT is not a number of objects: many; 100000 is used"},
            reports.WarningMessages());
  EXPECT_TRUE(reports.Fatals().empty());
  // Each session is a temporary that its stub keeps alive. That also keeps the ten addresses
  // distinct, which matters because stubs are looked up by address; a reused address would find an
  // earlier stub and the count would fall short of 10.
  for (int i = 0; i < 10; ++i) Export(connection, std::make_shared<FakeServerSession>());
  EXPECT_EQ(10u, connection->StubCount());
  connection->Close();
}

}  // namespace
