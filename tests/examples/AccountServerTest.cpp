// The example server as a client sees it: registered in this process, reached with
// IAccountService::Connect, every call through the module's proxies and stubs.
#include <accounti/accounti.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <ipc2/ConnectionHandler.h>
#include <ipc2/IProxy.h>
#include <ipc2/RemoteError.h>

#include <ftw.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "AccountServer.h"
#include "BlockingStream.h"
#include "Eventually.h"
#include "ExampleHelpers.h"
#include "FakeClientSession.h"
#include "LogText.h"
#include "Refusal.h"
#include "ReportCapture.h"
#include "RunningServer.h"
#include "SubmitterCheck.h"
#include "TempDirectory.h"
#include "Values.h"

using accounti_server::ServerInstance;
using examples_testing::BlockingStream;
using examples_testing::Contains;
using examples_testing::Eventually;
using examples_testing::Resolved;
using examples_testing::RunningServer;
using examples_testing::TempDirectory;
using testing_support::FakeClientSession;
using testing_support::ReportCapture;
using values_test::Item;
using namespace zam::iface::accounti;
using zam::iface::accountsettings::AccountingStruct;
using zam::iface::accountsettings::SubmitterInfo;

namespace {

// The server runs in the test's own process, so a test can act through the client and look at the
// server's objects directly. The order of the members matters: the server must be registered
// before Connect can find it, and the client is destroyed before the server is.
struct ServerFixture : ::testing::Test {
  RunningServer server;
  std::shared_ptr<IAccountService> client = IAccountService::Connect();
};

TEST_F(ServerFixture, OneNameHasOneSessionWhileSomeoneHoldsIt) {
  // This goes to the server object itself, without proxies, so the comparisons below are of the
  // server's own session pointers.
  auto root = server.instance->Server();
  auto first = root->registerClient("alice");
  EXPECT_EQ(first, root->registerClient("alice"));
  EXPECT_NE(first, root->registerClient("bob"));
  // The returned shared_ptr dies at the end of this statement. If the server's table held a strong
  // reference, the weak pointer would still be alive on the next line.
  std::weak_ptr<IServerSession> gone = root->registerClient("carol");
  EXPECT_TRUE(gone.expired()) << "the server keeps no session that nobody holds";
  EXPECT_EQ(root->getSettingsServer("a"), root->getSettingsServer("b")) << "one settings object for every name";
}

TEST_F(ServerFixture, TheLogNamesReferencesNeverByTheirAddress) {
  ASSERT_TRUE(client);
  auto watcher = std::make_shared<FakeClientSession>();
  auto session = client->registerClient("alice");
  auto settings = client->getSettingsServer("main");
  client->addClientSession(watcher);
  client->removeClientSession(watcher);
  client.reset();
  std::string log = server.StopAndLog();
  // The client's session as the call monitor writes it; the server's objects as its own lines
  // name them.
  EXPECT_TRUE(Contains(log, "AccountService.registerClient(alice) -> ServerSession[alice]\n")) << log;
  EXPECT_TRUE(Contains(log, "AccountService.getSettingsServer(main) -> Settings\n")) << log;
  EXPECT_THAT(log, ::testing::ContainsRegex("AccountService.addClientSession\\(ClientSession#[0-9]+\\) -> done\n"));
  EXPECT_THAT(log, ::testing::ContainsRegex("AccountService.removeClientSession\\(ClientSession#[0-9]+\\) -> done\n"));
  EXPECT_THAT(log, ::testing::Not(::testing::ContainsRegex("0x[0-9a-f]")));
}

TEST_F(ServerFixture, EveryChangeReachesEveryWatchingClient) {
  ASSERT_TRUE(client);
  auto first = std::make_shared<FakeClientSession>();
  auto second = std::make_shared<FakeClientSession>();
  client->addClientSession(first);
  client->addClientSession(second);
  auto session = client->registerClient("alice");
  auto settings = client->getSettingsServer("main");

  // Six changes follow and four notifications are expected: the empty setSetting and setAccountId
  // publish nothing.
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
    // Notifications arrive on their own time, so the test waits for them. The condition is "at
    // least" and not "exactly", so that a surplus one reaches the comparison below and is shown
    // there instead of appearing as a timeout.
    EXPECT_TRUE(Eventually([&] { return watcher->Notifications().size() >= expected.size(); }));
    EXPECT_EQ(expected, watcher->Notifications());
  }
  client->removeClientSession(first);
  session->setVerificationLevel(false);
  // The second watcher tells when the change has been published. Only then does the unchanged
  // count of the first one mean anything.
  EXPECT_TRUE(Eventually([&] { return second->Notifications().size() == expected.size() + 1; }));
  EXPECT_EQ(expected.size(), first->Notifications().size()) << "a removed session hears nothing more";
}

TEST_F(ServerFixture, AClientThatIsGoneIsDroppedAndTheOthersStillHear) {
  // This session is added first and must survive the other's loss: the hub's count goes from two
  // back to one.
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
  // Sending the notification must not drop the client that is still connected.
  EXPECT_EQ(1u, server.instance->Context().hub->Count());
  EXPECT_NE(std::string::npos, server.StopAndLog().find("dropped a client session: its connection is lost"));
}

TEST_F(ServerFixture, SessionStateAccountsFilesAndLogsThroughTheModule) {
  auto session = client->registerClient("alice");
  // acc-1, with the name Alice, is an account this server knows. acc-2 is unknown, which is an
  // answer and not an error: false here, and the empty name below.
  EXPECT_TRUE(session->checkAccountId("acc-1"));
  EXPECT_FALSE(session->checkAccountId("acc-2"));
  EXPECT_EQ("Alice", session->getAccountName("acc-1"));
  EXPECT_EQ("", session->getAccountName("acc-2"));

  // acc-9 is a well-formed id that the test hasn't shown to be a known account. Setting it needs
  // the right form, not an entry in the store.
  session->setAccountId("acc-9");
  EXPECT_EQ(RESULT_NO_ERROR, session->setAccountidFile("saved"));
  EXPECT_EQ("acc-9\n", server.temp.Read("data/saved"));
  // The id is changed between saving and loading, so that getting acc-9 back proves the file was
  // read.
  session->setAccountId("other");
  EXPECT_EQ(RESULT_NO_ERROR, session->getAccountidFile("saved"));
  EXPECT_EQ("acc-9", session->getAccountId()) << "loading a file sets the account id";
  EXPECT_EQ(RESULT_READ_ERROR, session->getAccountidFile("../../etc/passwd"));
  EXPECT_EQ(RESULT_READ_ERROR, session->getAccountidFile("/etc/hostname"));
  EXPECT_EQ(RESULT_WRITE_ERROR, session->setAccountidFile("../escaped"));
  // Read from the data directory, "../escaped" would be this path, right beside it.
  EXPECT_FALSE(server.temp.Exists("escaped"));
  EXPECT_EQ("acc-9", session->getAccountId()) << "a refused file changes nothing";

  // The server reports the resolved path, so the expected one is resolved too. They could differ
  // where the temporary directory is reached through a symlink.
  EXPECT_EQ(Resolved(server.temp / "data/logs"), session->getAccountingLogDirectory());
  session->setAccountingData(SubmitterInfo{"u", "h", "a", 1}, AccountingStruct{"acc-9", "d", 2, 1, 10});
  // Deleting the logs must not descend into subdirectories: this file has to outlive the call
  // below.
  server.temp.Write("data/logs/sub/keep", "k");
  EXPECT_EQ(DELETERESULT_NO_ERROR, session->deleteAccountLogFiles());
  EXPECT_EQ("k", server.temp.Read("data/logs/sub/keep"));
  session->ping();
}

TEST_F(ServerFixture, ARestartedServerHasEverything) {
  client->registerClient("alice")->setAccountingBehavior(ACCOUNTINGBEHAVIOR_INTERACTIVE);
  client->getSettingsServer("main")->setSetting({Item("k", "v")});
  // The client goes first, and the old server must stop before the next one starts, because a data
  // directory takes one server at a time.
  client.reset();
  server.instance->Stop();

  server.instance = ServerInstance::Start(server.Options(), std::cerr);
  auto again = IAccountService::Connect();
  ASSERT_TRUE(again);
  // Set through alice and read through bob: the behaviour belongs to the server and not to a
  // session, and it comes from the data directory.
  EXPECT_EQ(ACCOUNTINGBEHAVIOR_INTERACTIVE, again->registerClient("bob")->getAccountingBehavior());
  EXPECT_EQ(std::vector<SettingItem>{Item("k", "v")}, again->getSettingsServer("main")->getSetting(SettingKeys{"k"}));
}

TEST_F(ServerFixture, ASecondServerOnTheSameDataDirectoryIsRefused) {
  try {
    // The options are those of the running server, so both want the same directory. Start reports
    // this by throwing and returns no half-started instance.
    ServerInstance::Start(server.Options(), std::cerr);
    FAIL() << "started twice on one data directory";
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string::npos, std::string(error.what()).find("another accounti-server uses the data directory"));
  }
  EXPECT_TRUE(client->registerClient("alice")->checkAccountId("acc-1")) << "the first one still serves";
}

TEST_F(ServerFixture, EveryCallIsOneLogLineWithTheClientsTextEscaped) {
  auto session = client->registerClient("alice");
  // The text holds a line feed, which could forge a second log line, and an escape sequence, which
  // could act on a terminal showing the log.
  session->getAccountName("a\nb\x1b[2J");
  session->getAccountidFile("../x");
  // The log is searched after the server has stopped, when it is complete. The last check below
  // relies on that, as it looks for the line about stopping.
  std::string log = server.StopAndLog();
  // Nothing follows the arrow because the unknown account has an empty name. The line feed shows
  // as the two characters \n, so the call stays on one line.
  EXPECT_NE(std::string::npos, log.find(" ServerSession[alice].getAccountName(a\\nb\\x1b[2J) -> \n"));
  EXPECT_NE(std::string::npos, log.find(" ServerSession[alice].getAccountidFile(../x) -> RESULT_READ_ERROR\n"));
  EXPECT_EQ(std::string::npos, log.find('\x1b'));
  EXPECT_NE(std::string::npos, log.find("accounti-server: stopped"));
}

// What a hostile client may send that breaks the service's rules: refused with a RemoteError
// (never reported as success), logged as refused, and nothing changes.
struct RefusedCall {
  // Used as the test's name, as in other parameterized tests: unique, and of letters, digits and
  // underscores.
  const char* label;
  // Both interfaces are passed so that one table can hold calls on either. A row uses the one it
  // needs.
  std::function<void(IServerSession&, ISettings&)> call;
  // The same text is expected in the client's report, after "' failed: ", and in the log, after ")
  // refused: ".
  std::string reason;  // in the log line
};

// The account id rules are those for id files, with 129 letters one over the limit, but without
// the allowance for a final line feed: "acc-2\n" is refused here. The casts make enum values no
// member has, as a client could send them. AnEmptyKeyAmongOthers puts a good item before the bad
// one, to show that a list is taken whole or not at all.
const RefusedCall kRefusedCalls[] = {
    {"EmptyAccountId", [](IServerSession& s, ISettings&) { s.setAccountId(""); }, "not an account id"},
    {"HugeAccountId", [](IServerSession& s, ISettings&) { s.setAccountId(std::string(5000, 'x')); },
     "not an account id"},
    {"AccountIdOneTooLong", [](IServerSession& s, ISettings&) { s.setAccountId(std::string(129, 'x')); },
     "not an account id"},
    {"AccountIdWithALineFeed", [](IServerSession& s, ISettings&) { s.setAccountId("acc-2\n"); }, "not an account id"},
    {"AccountIdWithAnEscapeSequence", [](IServerSession& s, ISettings&) { s.setAccountId("\x1b[2Jacc"); },
     "not an account id"},
    {"AccountIdWithABlank", [](IServerSession& s, ISettings&) { s.setAccountId("acc 2"); }, "not an account id"},
    {"BehaviourWithoutAMember",
     [](IServerSession& s, ISettings&) { s.setAccountingBehavior(static_cast<AccountingBehavior>(77)); },
     "no accounting behaviour has the value 77"},
    {"NegativeBehaviour",
     [](IServerSession& s, ISettings&) { s.setAccountingBehavior(static_cast<AccountingBehavior>(-1)); },
     "no accounting behaviour has the value -1"},
    {"NegativePages",
     [](IServerSession& s, ISettings&) { s.setAccountingData({}, AccountingStruct{"acc-1", "d", -1, 1, 1}); },
     "pages, copies and bytes cannot be negative"},
    {"NegativeCopies",
     [](IServerSession& s, ISettings&) { s.setAccountingData({}, AccountingStruct{"acc-1", "d", 1, -1, 1}); },
     "pages, copies and bytes cannot be negative"},
    {"NegativeBytes",
     [](IServerSession& s, ISettings&) { s.setAccountingData({}, AccountingStruct{"acc-1", "d", 1, 1, -1}); },
     "pages, copies and bytes cannot be negative"},
    {"AnEmptyKeyAmongOthers",
     [](IServerSession&, ISettings& settings) { settings.setSetting({Item("a", "2"), Item("", "x")}); },
     "a setting needs a key"},
};

struct RefusedCallTest : ServerFixture, ::testing::WithParamInterface<RefusedCall> {};

// State is set to known values first, then the one bad call is made, and then the session, the
// settings, the log directory, the server's log and a watching client are checked for traces of
// it.
TEST_P(RefusedCallTest, IsAnErrorForTheClientAndChangesNothing) {
  auto session = client->registerClient("alice");
  auto settings = client->getSettingsServer("main");
  session->setAccountId("acc-1");
  session->setAccountingBehavior(ACCOUNTINGBEHAVIOR_FIXED);
  settings->setSetting({Item("a", "1")});
  // The watcher is added after the valid changes above, so a notification it receives can only
  // come from the refused call.
  auto watcher = std::make_shared<FakeClientSession>();
  client->addClientSession(watcher);

  {
    // The capture covers just the refused call, so the count of one report below isn't disturbed
    // by the calls before and after it.
    ReportCapture reports;
    // The proxy doesn't pass the failure on as an exception. The client learns of it through the
    // report.
    EXPECT_NO_THROW(GetParam().call(*session, *settings));
    ASSERT_EQ(1u, reports.FatalMessages().size()) << "the client is told, in one report";
    EXPECT_TRUE(Contains(reports.FatalMessages()[0], "' failed: " + GetParam().reason)) << reports.FatalMessages()[0];
  }

  EXPECT_EQ("acc-1", session->getAccountId());
  EXPECT_EQ(ACCOUNTINGBEHAVIOR_FIXED, session->getAccountingBehavior());
  // The empty key is asked for as well: the answer must hold neither the item with the empty key
  // nor the new value 2 for "a".
  EXPECT_EQ(std::vector<SettingItem>{Item("a", "1")}, settings->getSetting(SettingKeys{"a", ""}));
  // Log files are named by the UTC date. No valid record was sent in this test, so the day's file
  // must not exist at all.
  EXPECT_FALSE(server.temp.Exists("data/logs/accounting-" + accounti_examples::UtcDate(std::chrono::system_clock::now()) +
                                  ".log"))
      << "no record written";
  session->ping();  // after the refused call: a notification would have been published before
  std::string log = server.StopAndLog();
  EXPECT_TRUE(Contains(log, ") refused: " + GetParam().reason)) << log;
  EXPECT_TRUE(watcher->Notifications().empty()) << "nothing published";
}

INSTANTIATE_TEST_SUITE_P(ServerFixture, RefusedCallTest, ::testing::ValuesIn(kRefusedCalls),
                         [](const ::testing::TestParamInfo<RefusedCall>& info) { return info.param.label; });

// The longest line of text.
std::size_t LongestLine(const std::string& text) {
  std::size_t longest = 0;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    // A last line without a line feed ends with the text. Without this, npos would be used as a
    // position and start would wrap around to 0.
    if (end == std::string::npos) end = text.size();
    longest = std::max(longest, end - start);
    start = end + 1;
  }
  return longest;
}

// Lines cost a bounded size whatever a client sends: a name, a value or a key of megabytes,
// each escaped at up to four bytes a byte.
TEST_F(ServerFixture, LogLinesAreBoundedAndShowWhatWasCut) {
  // This byte is escaped to the four characters \x01, so the 4 MiB name would take 16 MiB in a
  // line if it were not cut.
  const std::string name(4 * 1024 * 1024, '\x01');
  auto session = client->registerClient(name);
  // The session's name stands in each of its log lines, so the cost would repeat with every ping.
  for (int i = 0; i < 20; ++i) session->ping();
  auto settings = client->getSettingsServer(std::string(1 << 20, 'n'));
  settings->setSetting({Item(std::string(1 << 20, '\x1b'), std::string(3 << 20, 'v'))});
  session->getAccountName(std::string(1 << 20, '\n'));
  // The texts come as a struct this time, and its quotes need escaping too: the bound must hold
  // for nested fields as well as for plain arguments.
  session->setAccountingData(SubmitterInfo{std::string(1 << 20, 'u'), "h", "a", 1},
                             AccountingStruct{"acc-1", std::string(1 << 20, '"'), 1, 1, 1});

  std::string log = server.StopAndLog();
  EXPECT_LT(LongestLine(log), 16u * 1024) << "lines bounded";
  EXPECT_LT(log.size(), 512u * 1024) << "20 pings under a 4 MiB name";
  EXPECT_TRUE(Contains(log, "ServerSession[\"\\x01\\x01")) << "the name's beginning shows";
  // The size is that of the name before escaping: 4 * 1024 * 1024 is 4194304 bytes. The 1048576
  // below is 1 << 20 in the same way.
  EXPECT_TRUE(Contains(log, "\xe2\x80\xa6\" (4194304 bytes)].ping() -> done")) << "and its size";
  EXPECT_TRUE(Contains(log, "\xe2\x80\xa6\" (1048576 bytes)")) << "a cut argument shows its size";
  EXPECT_EQ(std::string::npos, log.find('\x1b')) << "control bytes stay escaped";
  EXPECT_EQ(std::string::npos, log.find('\x01'));
}

// A session's name goes when the session does; the table keeps only a bounded form of it.
TEST_F(ServerFixture, ASessionOfAHugeNameIsForgottenWhenItsConnectionEnds) {
  // A second connection is used so that closing it leaves the fixture's client working for the
  // second half of the test.
  auto other = IAccountService::Connect();
  ASSERT_TRUE(other);
  auto session = other->registerClient(std::string(16 * 1024 * 1024, 'n'));
  session->ping();
  // Counting on the server object shows its side of the session, which the client's proxy can't
  // tell.
  EXPECT_EQ(1u, server.instance->Server()->SessionCount());
  session.reset();
  std::dynamic_pointer_cast<zam::proglibs::ipc2::IProxy>(other)->GetConnectionHandler()->Close();
  other.reset();
  // The server learns of the closed connection on its own time, hence the wait.
  EXPECT_TRUE(Eventually([&] { return server.instance->Server()->SessionCount() == 0; }));

  // One name, one session, while held; and let go when its holder lets go.
  auto first = client->registerClient("alice");
  // These are client-side pointers: registering the same name again yields the same proxy while
  // the first is held.
  EXPECT_EQ(first, client->registerClient("alice"));
  EXPECT_EQ(1u, server.instance->Server()->SessionCount());
  first.reset();
  // This time the connection stays open. Letting go of the proxy is enough for the server to
  // forget the session.
  EXPECT_TRUE(Eventually([&] { return server.instance->Server()->SessionCount() == 0; }));
}

TEST_F(ServerFixture, AGetSettingThatWouldPassItsBoundIsAnsweredEmptyBeforeItIsBuilt) {
  auto settings = client->getSettingsServer("main");
  // The big value is 1 MiB, so the size of an answer in MiB is about the number of times "big" is
  // asked for.
  settings->setSetting({Item("big", std::string(1 << 20, 'v')), Item("small", "s")});
  // A request of about a kilobyte for a reply of 100 MiB.
  SettingKeys keys(100, "big");
  // The small key would fit by itself. With it in the list, the empty answer shows that the whole
  // request is refused and not cut to what fits.
  keys.push_back("small");
  EXPECT_TRUE(settings->getSetting(keys).empty());
  // A repeated key is answered as often as it is asked for. 63 copies are 63 MiB and stay below
  // the bound of 67108864 bytes, which is 64 MiB; the 100 above pass it.
  EXPECT_EQ(63u, settings->getSetting(SettingKeys(63, "big")).size()) << "under the bound: answered";
  EXPECT_EQ(std::vector<SettingItem>{Item("small", "s")}, settings->getSetting(SettingKeys{"small"}));
  std::string log = server.StopAndLog();
  EXPECT_TRUE(Contains(log, "Settings.getSetting([big, big, ")) << log.substr(0, 2000);
  EXPECT_TRUE(Contains(log, ") refused: the answer would take more than 67108864 bytes"));
}

// Everything the server makes is its user's alone, whatever the umask it was started under.
TEST(PrivateFiles, EveryFileAndDirectoryTheServerMakesIsPrivate) {
  // With a umask of 0 the system takes no permission bits away, so the modes found below are those
  // the server asked for. The umask belongs to the whole process and is put back at the end, after
  // the inner block has destroyed the server.
  mode_t previous = ::umask(0);
  {
    RunningServer server;
    auto session = IAccountService::Connect()->registerClient("alice");
    // The calls from here on make the server write an id file and an accounting log, so that the
    // walk meets them beside the store and the lock.
    session->setAccountId("acc-1");
    EXPECT_EQ(RESULT_NO_ERROR, session->setAccountidFile("saved"));
    session->setAccountingData(SubmitterInfo{"u", "h", "a", 1}, AccountingStruct{"acc-1", "d", 1, 1, 1});
    session.reset();
    server.StopAndLog();
    std::vector<std::string> seen;
    ::nftw(
        (server.temp / "data").c_str(),
        [](const char* path, const struct stat* status, int, struct FTW*) {
          // nftw takes a plain function pointer, so this lambda can't capture anything.
          // Directories may have the execute bit for their user, other entries may not.
          mode_t allowed = S_ISDIR(status->st_mode) ? 0700 : 0600;
          // What is left are the permission bits beyond the allowed ones, set-id and sticky bits
          // included. A file of mode 0644 leaves 044 and fails; one of mode 0400 leaves 0 and
          // passes, as stricter modes are fine.
          EXPECT_EQ(0u, status->st_mode & 07777 & ~allowed) << path;
          // Zero tells nftw to go on. Another value would end the walk, and the remaining entries
          // would go unchecked.
          return 0;
        },
        16, FTW_PHYS);
    // The walk's own result isn't looked at, and a walk over nothing would pass. These checks show
    // that there were files to be seen.
    EXPECT_TRUE(server.temp.Exists("data/accounti.db"));
    EXPECT_TRUE(server.temp.Exists("data/accounti.lock"));
    EXPECT_TRUE(server.temp.Exists("data/saved"));
  }
  ::umask(previous);
}

TEST(QuietServer, WritesNoLine) {
  // The first argument makes the server quiet. Even the lines about starting and stopping must be
  // missing, as the whole log is compared with the empty string.
  RunningServer server(true);
  IAccountService::Connect()->registerClient("alice")->ping();
  EXPECT_EQ("", server.StopAndLog());
}

TEST_F(ServerFixture, AfterStopConnectionsLiveOnButTheirCallsFail) {
  auto session = client->registerClient("alice");
  // The session is still held here, so the calls below reach a server object whose store is
  // already closed.
  server.instance->Stop();
  {
    ReportCapture failed;
    EXPECT_EQ("", session->getAccountId()) << "a call the server cannot serve returns the empty value";
    EXPECT_THAT(failed.FatalMessages(),
                ::testing::ElementsAre("The call 'ServerSession.getAccountId' failed: the store is closed"));
  }
  // Connect fails on the next line, and this keeps what is reported about it within the test.
  ReportCapture reports;
  EXPECT_EQ(nullptr, IAccountService::Connect()) << "no longer registered";
  // The stopped instance is still held while the new one starts, so it must be Stop, and not the
  // destructor, that frees the data directory.
  server.instance = ServerInstance::Start(server.Options(), std::cerr);
  EXPECT_TRUE(IAccountService::Connect()) << "the data directory was freed";
}

// The record's claimed user against the user whose process sent it (here this test's own),
// under each setting of --submitter-check.
struct SubmitterCase {
  // These names hold blanks and quotes, which test names can't, so the cases run in a loop and the
  // name goes into the failure messages.
  const char* name;
  accounti_server::SubmitterCheck check;
  bool claimSelf;  // the record claims this process's user, else "mallory"
  // False means two things at once: no record in the log directory, and one error report for the
  // client.
  bool recorded;
  bool mismatchLogged;
};

const SubmitterCase kSubmitterCases[] = {
    {"off records a stranger's name quietly", accounti_server::SubmitterCheck::Off, false, true, false},
    {"log records it with a log line", accounti_server::SubmitterCheck::Log, false, true, true},
    {"log says nothing of the right name", accounti_server::SubmitterCheck::Log, true, true, false},
    {"refuse records nothing for a stranger's name", accounti_server::SubmitterCheck::Refuse, false, false, true},
    {"refuse records the right name", accounti_server::SubmitterCheck::Refuse, true, true, false},
};

// For each setting the record, the server's log and the client's reports are compared with the
// row, since the setting decides on all three.
TEST(SubmitterCheck, TheRecordCarriesTheVerifiedUserAndTheSettingDecidesOnAMismatch) {
  passwd* self = ::getpwuid(::getuid());
  ASSERT_NE(nullptr, self) << "this test's user has a name";
  // Copied at once: getpwuid returns a pointer to static storage that a later lookup in this
  // process may overwrite.
  const std::string selfName = self->pw_name;
  // For a user "alice" with the id 1000 this is verified_user=alice(1000).
  const std::string verified = "verified_user=" + selfName + "(" + std::to_string(::getuid()) + ")";
  for (const SubmitterCase& c : kSubmitterCases) {
    // The setting is fixed when a server starts, so each case gets a server and a data directory
    // of its own, and no record or log line of an earlier case can be found by a later one.
    RunningServer server(false, c.check);
    ReportCapture reports;
    // The session's name plays no part here. It is the user in the submitted record that is
    // compared with the caller.
    auto session = IAccountService::Connect()->registerClient("alice");
    std::string claimed = c.claimSelf ? selfName : "mallory";
    session->setAccountingData(SubmitterInfo{claimed, "h", "a", 1}, AccountingStruct{"acc-1", "d", 1, 1, 1});
    std::string day = accounti_examples::UtcDate(std::chrono::system_clock::now());
    // Where the record was refused there may be no file for the day. It then counts as empty, and
    // the search below finds nothing.
    std::string records =
        server.temp.Exists("data/logs/accounting-" + day + ".log") ? server.temp.Read("data/logs/accounting-" + day + ".log") : "";
    std::string log = server.StopAndLog();
    // The verified user and the claimed one are looked for as one piece of text: a tolerated false
    // claim is recorded as it was made, with the true user right before it.
    EXPECT_EQ(c.recorded, Contains(records, verified + " user=\"" + claimed + "\"")) << c.name << ": " << records;
    // The text names "mallory", so in the rows that claim the right name it must be missing.
    std::string mismatch = "the record claims the user \"mallory\", and the caller is " + selfName;
    EXPECT_EQ(c.mismatchLogged, Contains(log, mismatch)) << c.name << ": " << log;
    EXPECT_EQ(c.recorded ? 0u : 1u, reports.FatalMessages().size()) << c.name << ": a refusal is the client's error";
  }
}

// A client of another host is known by its certificate only: the user it claims cannot be
// checked, so log notes every record and refuse takes none; no local user is looked up.
TEST(SubmitterCheck, TheUserOfARemoteClientIsNeverTakenAsVerified) {
  // Built by hand, so no TLS connection is needed. The first field, where a local user's name
  // would be, is empty.
  const accounti_server::VerifiedUser remote{"", "tls:O=Site,CN=printhost1", true};
  // The claim is root, a name that exists on practically every host: finding it locally must not
  // count as proof.
  const SubmitterInfo submitter{"root", "h", "a", 1};
  const std::string unverified =
      "the record claims the user \"root\", and the caller is tls:O=Site,CN=printhost1, a TLS client whose users "
      "this server cannot verify";
  // The function returns the text to be logged, and an empty one means there is nothing to say.
  // With Off, even a claim that can't be checked gives none.
  EXPECT_EQ("", accounti_server::CheckSubmitter(accounti_server::SubmitterCheck::Off, submitter, remote));
  EXPECT_EQ(unverified, accounti_server::CheckSubmitter(accounti_server::SubmitterCheck::Log, submitter, remote));
  // Caught by hand and not with EXPECT_THROW, because the message is checked too: it is the text
  // of Log with a note that nothing was recorded.
  try {
    accounti_server::CheckSubmitter(accounti_server::SubmitterCheck::Refuse, submitter, remote);
    ADD_FAILURE() << "a remote client's claim was taken";
  } catch (const accounti_server::Refusal& refusal) {
    EXPECT_EQ(unverified + "; nothing was recorded", std::string(refusal.what()));
  }
}

// A log whose stream stalls (stderr a pipe nobody reads) costs the calls nothing: each is
// answered, its line dropped once the queue is full; the loss is told when the stream moves
// again, and summed up in the last line.
TEST(StalledLog, CallsAreAnsweredWhileTheLogCannotWriteAndTheLossIsTold) {
  TempDirectory temp;
  BlockingStream stream;
  accounti_server::ServerOptions options;
  options.dataDirectory = temp / "data";
  // "serving" and registerClient's line fill it.
  options.logQueueLimit = 2;
  std::unique_ptr<ServerInstance> instance = ServerInstance::Start(options, stream);
  auto session = IAccountService::Connect()->registerClient("alice");
  std::atomic<bool> answered{false};
  std::thread caller([&] {
    for (int i = 0; i < 5; ++i) session->ping();
    answered = true;
  });
  EXPECT_TRUE(Eventually([&] { return answered.load(); })) << "a call waited for the log";
  // A call's line may be handed after its reply has left: wait until all five are dropped, so
  // that the writer reports them at once when it can write again.
  EXPECT_TRUE(Eventually([&] { return instance->Context().log->DroppedLines() == 5; }))
      << instance->Context().log->DroppedLines();
  stream.Release();
  caller.join();
  session.reset();

  ASSERT_TRUE(instance->Context().log->Flush(std::chrono::seconds(10)));
  instance->Stop();
  std::string log = stream.Text();
  EXPECT_TRUE(Contains(log, " accounti-server: serving; data directory ")) << log;
  EXPECT_TRUE(Contains(log, " AccountService.registerClient(alice) -> ")) << log;
  EXPECT_FALSE(Contains(log, "ping()")) << log;
  EXPECT_TRUE(Contains(log, " 5 log lines were dropped: the log could not keep up\n")) << log;
  EXPECT_TRUE(Contains(log, " accounti-server: stopped; 5 log lines were dropped in all\n")) << log;
}

}  // namespace
