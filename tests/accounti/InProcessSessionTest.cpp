// A whole session in one process: a server registered with RegisterServer, a client from
// IAccountService::Connect, every interface used through its proxy and stub.
#include <accounti/accounti.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <ipc2/ipc2.h>

#include "FakeAccountService.h"
#include "FakeClientSession.h"
#include "ReportCapture.h"

namespace ipc2 = zam::proglibs::ipc2;
using namespace zam::iface::accounti;
using zam::iface::accountsettings::AccountingStruct;
using zam::iface::accountsettings::SubmitterInfo;
using testing_support::FakeAccountService;
using testing_support::FakeClientSession;
using testing_support::ReportCapture;

namespace {

// Tests use this to close the connection or count its proxies and stubs. It needs a proxy from
// Connect, as the cast result is used without a check.
std::shared_ptr<ipc2::ConnectionHandler> ConnectionOf(const std::shared_ptr<IAccountService>& proxy) {
  return std::dynamic_pointer_cast<ipc2::IProxy>(proxy)->GetConnectionHandler();
}

// Gives each test its own registered server and connected client. Members are built in the order
// declared: the capture first, so that it sees reports made while connecting, then the server,
// which must be registered before the client connects.
struct SessionFixture : ::testing::Test {
  SessionFixture() : server(FakeAccountService::Register()), client(IAccountService::Connect()) {}
  ~SessionFixture() override {
    // The server drops its client proxies and is unregistered while the client is still connected;
    // members are destroyed only after this body, the client first and the capture last.
    server->ForgetClients();
    FakeAccountService::Unregister();
  }

  ReportCapture reports;
  std::shared_ptr<FakeAccountService> server;
  std::shared_ptr<IAccountService> client;
};

TEST_F(SessionFixture, ConnectGivesTheRootProxyWithoutReports) {
  ASSERT_TRUE(client);
  EXPECT_NE(nullptr, std::dynamic_pointer_cast<AccountServiceProxy>(client));
  // The root object has the fixed id 0 on both sides, the same id that a root stub answers with.
  EXPECT_EQ(0, std::dynamic_pointer_cast<AccountServiceProxy>(client)->GetObjectId());
  EXPECT_TRUE(reports.Reports().empty());
}

// Sets values through the proxy and reads them from the server's own object, and the reverse, so
// an error in either direction cannot be hidden by a matching one in the other.
TEST_F(SessionFixture, ServerSessionCarriesValuesBothWays) {
  std::shared_ptr<IServerSession> session = client->registerClient("alice");
  ASSERT_NE(nullptr, std::dynamic_pointer_cast<ServerSessionProxy>(session));
  auto implementation = server->Session("alice");
  ASSERT_TRUE(implementation);

  // The explicit length of 4 keeps both zero bytes; built from the literal alone the string would
  // stop after "a". The later check against "a" fails if the transport cuts it there.
  const std::string withZero("a\0b\0", 4);
  session->setAccountId(withZero);
  EXPECT_EQ(withZero, implementation->accountId);
  EXPECT_EQ(withZero, session->getAccountId());
  EXPECT_TRUE(session->checkAccountId(withZero));
  EXPECT_FALSE(session->checkAccountId("a"));
  // A length of 300 does not fit in one byte, so a length cut to 8 bits would show.
  implementation->accountName = std::string(300, 'x');
  EXPECT_EQ(std::string(300, 'x'), session->getAccountName(withZero));
  // -5 and, further down, 77 have no enumerator here; they must come through as plain numbers,
  // sign included.
  session->setAccountingBehavior(static_cast<AccountingBehavior>(-5));
  EXPECT_EQ(-5, static_cast<int>(session->getAccountingBehavior()));
  session->setVerificationLevel(true);
  EXPECT_TRUE(session->getVerificationLevel());
  implementation->fileResult = static_cast<Result>(77);
  EXPECT_EQ(77, static_cast<int>(session->getAccountidFile("f")));
  implementation->fileResult = RESULT_WRITE_ERROR;
  EXPECT_EQ(RESULT_WRITE_ERROR, session->setAccountidFile("f"));
  implementation->deleteResult = DELETERESULT_DELETE_ERROR;
  EXPECT_EQ(DELETERESULT_DELETE_ERROR, session->deleteAccountLogFiles());
  implementation->logDirectory = "/var/log/accounting";
  EXPECT_EQ("/var/log/accounting", session->getAccountingLogDirectory());
  // The value -(1ll << 40) needs more than 32 bits and the middle string holds a zero byte, so a
  // narrowed integer or a cut string would break the comparisons below.
  session->setAccountingData(SubmitterInfo{"u", "h", std::string("a\0p", 3), -1},
                             AccountingStruct{"acc", "d", 3, 4, -(1ll << 40)});
  EXPECT_EQ((SubmitterInfo{"u", "h", std::string("a\0p", 3), -1}), implementation->submitter);
  EXPECT_EQ((AccountingStruct{"acc", "d", 3, 4, -(1ll << 40)}), implementation->accounting);
  session->ping();
  // ping has no result to compare, so the server's call log is the proof that it arrived.
  EXPECT_EQ("ping", implementation->Calls().back());
  EXPECT_TRUE(reports.Reports().empty());
}

TEST_F(SessionFixture, SameNameGivesTheSameProxy) {
  auto first = client->registerClient("bob");
  auto second = client->registerClient("bob");
  // Pointer equality matters here: asking again for an object the client already holds must yield
  // the existing proxy, not a second one for the same server object.
  EXPECT_EQ(first, second);
  EXPECT_NE(first, client->registerClient("carol"));
}

// The server calls the client back while the client is still waiting in addClientSession, so the
// connection has to serve incoming calls during an outgoing one.
TEST_F(SessionFixture, ServerCallsBackIntoTheClientDuringAddClientSession) {
  auto callbacks = std::make_shared<FakeClientSession>();
  client->addClientSession(callbacks);
  // The length 22 is 11 for "notifyText " plus 11 for the text with its zero byte. The last
  // number, 8589934592, is 2 to the power 33 and so checks a 64-bit field.
  std::vector<std::string> expected = {"notifyFlag true", "notifyAccountingBehavior 7",
                                       std::string("notifyText hello\0world", 22),
                                       "notifyAccountingData alice acc-1 8589934592"};
  EXPECT_EQ(expected, callbacks->Notifications()) << "every callback had arrived when addClientSession returned";
  auto onServer = server->Clients();
  ASSERT_EQ(1u, onServer.size());
  EXPECT_NE(nullptr, std::dynamic_pointer_cast<ClientSessionProxy>(onServer[0]));
}

TEST_F(SessionFixture, HandingTheSameClientObjectTwiceGivesTheSameProxyOnTheServer) {
  auto callbacks = std::make_shared<FakeClientSession>();
  client->addClientSession(callbacks);
  client->addClientSession(callbacks);
  auto onServer = server->Clients();
  ASSERT_EQ(2u, onServer.size());
  // Both entries are the same proxy, since the client object keeps its identity across calls.
  EXPECT_EQ(onServer[0], onServer[1]);
  // One removal clears both entries, which works only if the removed object arrives as the proxy
  // stored earlier.
  client->removeClientSession(callbacks);
  EXPECT_TRUE(server->Clients().empty()) << "the removed proxy is the one that was added";
}

TEST_F(SessionFixture, SettingsCarryListsBothWays) {
  std::shared_ptr<ISettings> settings = client->getSettingsServer("main");
  ASSERT_NE(nullptr, std::dynamic_pointer_cast<SettingsProxy>(settings));
  // Identity follows the server's object and not the name asked for, so "other" gives the proxy
  // already held for "main".
  EXPECT_EQ(settings, client->getSettingsServer("other")) << "the same object is the same proxy";

  std::vector<SettingItem> items(3);
  items[0].setKey("b");
  items[0].setValue("2");
  items[1].setKey("a");
  items[1].setValue(std::string("1\0", 2));
  items[2] = items[0];  // duplicates travel too
  settings->setSetting(items);
  // An empty list is still a call of its own; the server must record it as a second, empty entry.
  settings->setSetting({});

  SettingKeys keys;
  keys.push_back("a");
  keys.push_back("missing");
  keys.push_back("b");
  // The answer follows the order of the keys asked for and leaves out unknown ones: "a",
  // "missing", "b" gives two items, "a" then "b".
  std::vector<SettingItem> answer = settings->getSetting(keys);
  ASSERT_EQ(2u, answer.size());
  EXPECT_EQ("a", answer[0].getKey());
  EXPECT_EQ(std::string("1\0", 2), answer[0].getValue());
  EXPECT_EQ("b", answer[1].getKey());
  EXPECT_TRUE(settings->getSetting(SettingKeys()).empty());

  // The fake keeps only a weak pointer to its settings object, so locking it succeeds while the
  // client's proxy keeps that object in use.
  auto implementation = server->settings.lock();
  ASSERT_TRUE(implementation);
  ASSERT_EQ(2u, implementation->received.size());
  EXPECT_EQ(items, implementation->received[0]) << "in the same order, duplicates included";
  EXPECT_TRUE(implementation->received[1].empty());

  PossibleValues possible;
  SettingKeys subKeys;
  subKeys.push_back("k");
  possible.setSubKeys(subKeys);
  SettingValues vw;
  vw.push_back("v");
  vw.push_back("w");
  // One sub key goes with two value lists, the second empty, so neither the nesting nor an empty
  // inner list may be lost on the way.
  possible.setValues({vw, SettingValues()});
  implementation->possible = possible;
  EXPECT_EQ(possible, settings->getPossibleValues("behavior"));
  EXPECT_EQ(std::vector<std::string>{"behavior"}, implementation->askedPossible);
  EXPECT_TRUE(reports.Reports().empty());
}

TEST_F(SessionFixture, LettingGoOfEveryProxySettlesTheCountsOnBothSides) {
  // Weak pointers watch the objects without keeping them alive, so they expire only when the last
  // real owner has let go.
  std::weak_ptr<testing_support::FakeServerSession> serverSession;
  std::weak_ptr<testing_support::FakeSettings> serverSettings;
  std::weak_ptr<FakeClientSession> clientCallbacks;
  {
    auto session = client->registerClient("dave");
    // The repeated registerClient and addClientSession calls hand over the same object twice. If a
    // count were taken for each transfer but given back only once, the object would survive the
    // block.
    auto again = client->registerClient("dave");
    auto settings = client->getSettingsServer("main");
    auto callbacks = std::make_shared<FakeClientSession>();
    clientCallbacks = callbacks;
    client->addClientSession(callbacks);
    client->addClientSession(callbacks);
    serverSession = server->Session("dave");
    serverSettings = server->settings;
    ASSERT_FALSE(serverSession.expired());
    client->removeClientSession(callbacks);
  }
  EXPECT_TRUE(serverSession.expired()) << "the stub released the server's session object";
  EXPECT_TRUE(serverSettings.expired()) << "the stub released the server's settings object";
  EXPECT_TRUE(clientCallbacks.expired()) << "the server released the client's callback object";
  // Checked after the block so that its proxies are gone; the client itself still holds the root
  // proxy, hence one and not zero.
  EXPECT_EQ(1u, ConnectionOf(client)->ProxyCount()) << "only the root proxy is left on the client";
  EXPECT_EQ(0u, ConnectionOf(client)->StubCount());
  EXPECT_TRUE(reports.Reports().empty()) << "no count went below zero";
}

// After a close, methods with a result return an empty value and make one fatal report each, while
// methods without one return silently. Of the twelve calls below, seven have a result, so seven
// messages are expected, in call order.
TEST_F(SessionFixture, ClosedConnectionReportsEachMethodWithAResultOnceAndReturnsEmptyValues) {
  auto session = client->registerClient("erin");
  auto settings = client->getSettingsServer("main");
  ConnectionOf(client)->Close();
  // Clearing after the close leaves only the reports made by the calls that follow.
  reports.Clear();

  EXPECT_EQ(nullptr, client->registerClient("x"));
  EXPECT_EQ(nullptr, client->getSettingsServer("x"));
  client->addClientSession(std::make_shared<FakeClientSession>());
  client->removeClientSession(std::make_shared<FakeClientSession>());
  EXPECT_EQ("", session->getAccountId());
  EXPECT_FALSE(session->getVerificationLevel());
  // UNKNOWN is the enum's zero value, which makes it the counterpart of the empty string and false
  // above.
  EXPECT_EQ(ACCOUNTINGBEHAVIOR_UNKNOWN, session->getAccountingBehavior());
  session->ping();
  session->setAccountId("x");
  EXPECT_TRUE(settings->getSetting(SettingKeys()).empty());
  EXPECT_EQ(PossibleValues(), settings->getPossibleValues("x"));
  settings->setSetting({});

  std::vector<std::string> expected = {
      "The connection was lost unexpectedly during method call but 'AccountService.registerClient' has a return value or out params!",
      "The connection was lost unexpectedly during method call but 'AccountService.getSettingsServer' has a return value or out params!",
      "The connection was lost unexpectedly during method call but 'ServerSession.getAccountId' has a return value or out params!",
      "The connection was lost unexpectedly during method call but 'ServerSession.getVerificationLevel' has a return value or out params!",
      "The connection was lost unexpectedly during method call but 'ServerSession.getAccountingBehavior' has a return value or out params!",
      "The connection was lost unexpectedly during method call but 'Settings.getSetting' has a return value or out params!",
      "The connection was lost unexpectedly during method call but 'Settings.getPossibleValues' has a return value or out params!",
  };
  EXPECT_EQ(expected, reports.FatalMessages());
  auto fatals = reports.Fatals();
  EXPECT_EQ("zam::iface::accounti::AccountServiceProxy::registerClient", fatals[0].function);
  EXPECT_EQ("src\\AccountServiceProxy.cpp", fatals[0].path);
  EXPECT_EQ("zam::iface::accounti::SettingsProxy::getPossibleValues", fatals[6].function);
  EXPECT_EQ("src\\SettingsProxy.cpp", fatals[6].path);
}

TEST(ConnectWithoutServer, ReturnsEmptyAfterOneReport) {
  ReportCapture reports;
  EXPECT_EQ(nullptr, IAccountService::Connect());
  auto fatals = reports.Fatals();
  ASSERT_EQ(1u, fatals.size());
  EXPECT_EQ("No connection to the server registered as ACCOUNTI", fatals[0].message);
  EXPECT_EQ("zam::iface::accounti::IAccountServiceConnector::Connect", fatals[0].function);
  EXPECT_EQ("src\\accountiConnector.cpp", fatals[0].path);
  EXPECT_EQ("", fatals[0].detail) << "in process there is no socket to have looked for";
}

// The message is fixed; the report's line also says where the runtime looked for the server.
TEST(ConnectWithoutServer, TheReportSaysWhereTheRuntimeLooked) {
  // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
  // pointer to a literal.
  char folder[] = "/tmp/accounti-connect-XXXXXX";
  ASSERT_NE(nullptr, ::mkdtemp(folder));
  for (const char* runtime : {"/runtime", ""}) {  // a folder that is not there, and an empty one
    const std::string dir = std::string(folder) + runtime;
    setenv("IPC2_TRANSPORT", "socket", 1);
    setenv("IPC2_RUNTIME_DIR", dir.c_str(), 1);
    // The expected path is computed while both variables are set, because they are put back before
    // the comparison.
    const std::string socket = zam::proglibs::ipc2::Connector::SocketPathOf("ACCOUNTI");
    ReportCapture reports;
    EXPECT_EQ(nullptr, IAccountService::Connect());
    // Makes a second report on the same thread after Connect has returned; it would still carry
    // the socket path if the detail outlived the call.
    kiv_sds_log("p", 1, "f", "ACCOUNTI", kiv_sds_fatal(1, 11504, "later"));
    // Restored before the assertions, as a failing ASSERT leaves the test at once and later tests
    // would inherit the socket transport.
    setenv("IPC2_TRANSPORT", "inprocess", 1);
    unsetenv("IPC2_RUNTIME_DIR");
    auto fatals = reports.Fatals();
    ASSERT_EQ(2u, fatals.size()) << dir;
    EXPECT_EQ("No connection to the server registered as ACCOUNTI", fatals[0].message);
    EXPECT_EQ("ACCOUNTI error: No connection to the server registered as ACCOUNTI (looked for it at " + socket + ")",
              kiv::FormatReport(fatals[0], false))
        << dir;
    // Searching backwards from position 0 can match only at the start, so a result of 0 means that
    // the path begins with the folder.
    EXPECT_EQ(0u, socket.rfind(dir + "/", 0)) << socket;
    EXPECT_EQ("", fatals[1].detail) << "a later report of the thread says nothing of it";
  }
  ::rmdir(folder);
}

TEST(ConnectorEntryTraces, ConnectAndUnregisterTraceAtLevelTwoOnly) {
  ReportCapture reports;
  // The level is shared by the whole process, so the old one is kept and put back before the trace
  // checks.
  int previous = kiv::SetTraceLevel(1);
  IAccountService::Connect();
  FakeAccountService::Unregister();
  // With no server registered Connect still makes its fatal report, so the test looks for the
  // absence of traces rather than of reports.
  for (const kiv::Report& report : reports.Reports()) EXPECT_EQ(kiv::ReportKind::Fatal, report.kind);
  reports.Clear();
  kiv::SetTraceLevel(2);
  IAccountService::Connect();
  FakeAccountService::Unregister();
  kiv::SetTraceLevel(previous);
  std::vector<std::string> traced;
  for (const kiv::Report& report : reports.Reports()) {
    if (report.kind != kiv::ReportKind::Trace) continue;
    traced.push_back(report.function);
    EXPECT_EQ("src\\accountiConnector.cpp", report.path);
    EXPECT_EQ("ACCOUNTI", report.module);
    // An entry trace has an empty message; FormatReport relies on that to print the function name
    // instead.
    EXPECT_EQ("", report.message);
  }
  EXPECT_EQ((std::vector<std::string>{"zam::iface::accounti::IAccountService::Connect",
                                      "zam::iface::accounti::IAccountService::UnregisterServer"}),
            traced);
}

// A second registration replaces the first without an unregister in between, and new clients reach
// only the newer implementation.
TEST(ConnectorRegistration, ASecondRegisterServerServesTheNewImplementation) {
  auto first = FakeAccountService::Register();
  auto second = FakeAccountService::Register();
  {
    // The inner block lets go of the session and client before the server is unregistered.
    auto client = IAccountService::Connect();
    ASSERT_TRUE(client);
    auto session = client->registerClient("frank");
    EXPECT_FALSE(first->Session("frank"));
    EXPECT_TRUE(second->Session("frank"));
  }
  FakeAccountService::Unregister();
}

}  // namespace
