// The example server as a client sees it: registered in this process, reached with
// IAccountService::Connect, every call through the module's proxies and stubs.
#include <accounti/accounti.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <ipc2/ConnectionHandler.h>
#include <ipc2/IProxy.h>
#include <ipc2/RemoteError.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "AccountServer.h"
#include "Eventually.h"
#include "ExampleHelpers.h"
#include "FakeClientSession.h"
#include "ReportCapture.h"
#include "RunningServer.h"
#include "Values.h"

using accounti_server::ServerInstance;
using examples_testing::Eventually;
using examples_testing::Resolved;
using examples_testing::RunningServer;
using testing_support::FakeClientSession;
using testing_support::ReportCapture;
using values_test::Item;
using namespace zam::iface::accounti;
using zam::iface::accountsettings::AccountingStruct;
using zam::iface::accountsettings::SubmitterInfo;

namespace {

struct ServerFixture : ::testing::Test {
  RunningServer server;
  std::shared_ptr<IAccountService> client = IAccountService::Connect();
};

TEST_F(ServerFixture, OneNameHasOneSessionWhileSomeoneHoldsIt) {
  auto root = server.instance->Server();
  auto first = root->registerClient("alice");
  EXPECT_EQ(first, root->registerClient("alice"));
  EXPECT_NE(first, root->registerClient("bob"));
  std::weak_ptr<IServerSession> gone = root->registerClient("carol");
  EXPECT_TRUE(gone.expired()) << "the server keeps no session that nobody holds";
  EXPECT_EQ(root->getSettingsServer("a"), root->getSettingsServer("b")) << "one settings object for every name";
}

TEST_F(ServerFixture, EveryChangeReachesEveryWatchingClient) {
  ASSERT_TRUE(client);
  auto first = std::make_shared<FakeClientSession>();
  auto second = std::make_shared<FakeClientSession>();
  client->addClientSession(first);
  client->addClientSession(second);
  auto session = client->registerClient("alice");
  auto settings = client->getSettingsServer("main");

  session->setAccountingBehavior(ACCOUNTINGBEHAVIOR_FIXED);
  session->setVerificationLevel(true);
  settings->setSetting({Item("paper", "A4")});
  settings->setSetting({});
  session->setAccountingData(SubmitterInfo{"alice", "pc1", "editor", 42}, AccountingStruct{"acc-1", "doc", 1, 1, 100});
  session->setAccountId("acc-1");  // changes that have no notification publish none

  const std::vector<std::string> expected = {
      "notifyAccountingBehavior 3",
      "notifyFlag true",
      "notifyText [SettingItem; key=paper; value=A4]",
      "notifyAccountingData alice acc-1 100",
  };
  for (auto& watcher : {first, second}) {
    EXPECT_TRUE(Eventually([&] { return watcher->Notifications().size() >= expected.size(); }));
    EXPECT_EQ(expected, watcher->Notifications());
  }
  client->removeClientSession(first);
  session->setVerificationLevel(false);
  EXPECT_TRUE(Eventually([&] { return second->Notifications().size() == expected.size() + 1; }));
  EXPECT_EQ(expected.size(), first->Notifications().size()) << "a removed session hears nothing more";
}

TEST_F(ServerFixture, AClientThatIsGoneIsDroppedAndTheOthersStillHear) {
  auto stays = std::make_shared<FakeClientSession>();
  client->addClientSession(stays);
  {
    auto leaving = IAccountService::Connect();
    leaving->addClientSession(std::make_shared<FakeClientSession>());
    // As a killed client process would: the connection goes, the server is not told.
    std::dynamic_pointer_cast<zam::proglibs::ipc2::IProxy>(leaving)->GetConnectionHandler()->Close();
  }
  EXPECT_TRUE(Eventually([&] { return server.instance->Context().hub->Count() == 1u; }))
      << "dropped when its connection ends, before anything is sent to it";
  client->registerClient("alice")->setVerificationLevel(true);
  EXPECT_TRUE(Eventually([&] { return stays->Notifications().size() == 1; }));
  EXPECT_EQ(1u, server.instance->Context().hub->Count());
  EXPECT_NE(std::string::npos, server.StopAndLog().find("dropped a client session: its connection is lost"));
}

TEST_F(ServerFixture, SessionStateAccountsFilesAndLogsThroughTheModule) {
  auto session = client->registerClient("alice");
  EXPECT_TRUE(session->checkAccountId("acc-1"));
  EXPECT_FALSE(session->checkAccountId("acc-2"));
  EXPECT_EQ("Alice", session->getAccountName("acc-1"));
  EXPECT_EQ("", session->getAccountName("acc-2"));

  session->setAccountId("acc-9");
  EXPECT_EQ(RESULT_NO_ERROR, session->setAccountidFile("saved"));
  EXPECT_EQ("acc-9\n", server.temp.Read("data/saved"));
  session->setAccountId("other");
  EXPECT_EQ(RESULT_NO_ERROR, session->getAccountidFile("saved"));
  EXPECT_EQ("acc-9", session->getAccountId()) << "loading a file sets the account id";
  EXPECT_EQ(RESULT_READ_ERROR, session->getAccountidFile("../../etc/passwd"));
  EXPECT_EQ(RESULT_READ_ERROR, session->getAccountidFile("/etc/hostname"));
  EXPECT_EQ(RESULT_WRITE_ERROR, session->setAccountidFile("../escaped"));
  EXPECT_FALSE(server.temp.Exists("escaped"));
  EXPECT_EQ("acc-9", session->getAccountId()) << "a refused file changes nothing";

  EXPECT_EQ(Resolved(server.temp / "data/logs"), session->getAccountingLogDirectory());
  session->setAccountingData(SubmitterInfo{"u", "h", "a", 1}, AccountingStruct{"acc-9", "d", 2, 1, 10});
  server.temp.Write("data/logs/sub/keep", "k");
  EXPECT_EQ(DELETERESULT_NO_ERROR, session->deleteAccountLogFiles());
  EXPECT_EQ("k", server.temp.Read("data/logs/sub/keep"));
  session->ping();
}

TEST_F(ServerFixture, ARestartedServerHasEverything) {
  client->registerClient("alice")->setAccountingBehavior(ACCOUNTINGBEHAVIOR_INTERACTIVE);
  client->getSettingsServer("main")->setSetting({Item("k", "v")});
  client.reset();
  server.instance->Stop();

  server.instance = ServerInstance::Start(server.Options(), std::cerr);
  auto again = IAccountService::Connect();
  ASSERT_TRUE(again);
  EXPECT_EQ(ACCOUNTINGBEHAVIOR_INTERACTIVE, again->registerClient("bob")->getAccountingBehavior());
  EXPECT_EQ(std::vector<SettingItem>{Item("k", "v")}, again->getSettingsServer("main")->getSetting(SettingKeys{"k"}));
}

TEST_F(ServerFixture, ASecondServerOnTheSameDataDirectoryIsRefused) {
  try {
    ServerInstance::Start(server.Options(), std::cerr);
    FAIL() << "started twice on one data directory";
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string::npos, std::string(error.what()).find("another accounti-server uses the data directory"));
  }
  EXPECT_TRUE(client->registerClient("alice")->checkAccountId("acc-1")) << "the first one still serves";
}

TEST_F(ServerFixture, EveryCallIsOneLogLineWithTheClientsTextEscaped) {
  auto session = client->registerClient("alice");
  session->setAccountId("a\nb\x1b[2J");
  session->getAccountidFile("../x");
  std::string log = server.StopAndLog();
  EXPECT_NE(std::string::npos, log.find(" ServerSession[alice].setAccountId(a\\nb\\x1b[2J) -> done\n"));
  EXPECT_NE(std::string::npos, log.find(" ServerSession[alice].getAccountidFile(../x) -> RESULT_READ_ERROR\n"));
  EXPECT_EQ(std::string::npos, log.find('\x1b'));
  EXPECT_NE(std::string::npos, log.find("accounti-server: stopped"));
}

TEST(QuietServer, WritesNoLine) {
  RunningServer server(true);
  IAccountService::Connect()->registerClient("alice")->ping();
  EXPECT_EQ("", server.StopAndLog());
}

TEST_F(ServerFixture, AfterStopConnectionsLiveOnButTheirCallsFail) {
  auto session = client->registerClient("alice");
  server.instance->Stop();
  {
    ReportCapture failed;
    EXPECT_EQ("", session->getAccountId()) << "a call the server cannot serve returns the empty value";
    EXPECT_THAT(failed.FatalMessages(),
                ::testing::ElementsAre("The call 'ServerSession.getAccountId' failed: the store is closed"));
  }
  ReportCapture reports;
  EXPECT_EQ(nullptr, IAccountService::Connect()) << "no longer registered";
  server.instance = ServerInstance::Start(server.Options(), std::cerr);
  EXPECT_TRUE(IAccountService::Connect()) << "the data directory was freed";
}

}  // namespace
