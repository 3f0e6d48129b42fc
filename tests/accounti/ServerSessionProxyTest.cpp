#include <accounti/AccountServiceProxy.h>
#include <accounti/ServerSessionProxy.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <ipc2/ipc2.h>

#include "Recorder.h"
#include "ReportCapture.h"

namespace ipc2 = zam::proglibs::ipc2;
using namespace zam::iface::accounti;
using zam::iface::accountsettings::AccountingStruct;
using zam::iface::accountsettings::SubmitterInfo;
using testing_support::Recorder;
using testing_support::ReportCapture;

namespace {

// A proxy for object 5 over a recording connection whose module id is 2.
struct ProxyFixture : ::testing::Test {
  std::shared_ptr<Recorder> connection = std::make_shared<Recorder>(2);
  std::shared_ptr<ServerSessionProxy> proxy = std::make_shared<ServerSessionProxy>(5, connection);
  ReportCapture reports;
};

struct RequestCase {
  const char* name;
  std::function<void(IServerSession&)> call;
  const char* reply;    // scripted reply
  const char* request;  // the exact bytes sent
};

const RequestCase kRequestCases[] = {
    {"ping", [](IServerSession& s) { s.ping(); }, "", "05 00 00 00 02 09 00 00 00"},
    {"setVerificationLevel", [](IServerSession& s) { s.setVerificationLevel(true); }, "",
     "05 00 00 00 02 0e 00 00 00 01"},
    {"setAccountingBehavior", [](IServerSession& s) { s.setAccountingBehavior(ACCOUNTINGBEHAVIOR_FIXED); }, "",
     "05 00 00 00 02 0c 00 00 00 03 00 00 00"},
    {"setAccountingBehavior outside the members",
     [](IServerSession& s) { s.setAccountingBehavior(static_cast<AccountingBehavior>(-7)); }, "",
     "05 00 00 00 02 0c 00 00 00 f9 ff ff ff"},
    {"checkAccountId", [](IServerSession& s) { EXPECT_TRUE(s.checkAccountId("ab")); }, "01",
     "05 00 00 00 02 12 00 00 00 02 00 00 00 61 62"},
    {"setAccountId with a zero byte", [](IServerSession& s) { s.setAccountId(std::string("a\0b", 3)); }, "",
     "05 00 00 00 02 10 00 00 00 03 00 00 00 61 00 62"},
    {"getAccountId", [](IServerSession& s) { EXPECT_EQ("abc", s.getAccountId()); }, "03 00 00 00 61 62 63",
     "05 00 00 00 02 11 00 00 00"},
    {"getAccountingLogDirectory empty", [](IServerSession& s) { EXPECT_EQ("", s.getAccountingLogDirectory()); },
     "00 00 00 00", "05 00 00 00 02 16 00 00 00"},
    {"getAccountName of the empty text", [](IServerSession& s) { EXPECT_EQ("x", s.getAccountName("")); },
     "01 00 00 00 78", "05 00 00 00 02 13 00 00 00 00 00 00 00"},
    {"deleteAccountLogFiles", [](IServerSession& s) { EXPECT_EQ(DELETERESULT_DELETE_ERROR, s.deleteAccountLogFiles()); },
     "01 00 00 00", "05 00 00 00 02 0b 00 00 00"},
    {"getAccountingBehavior outside the members",
     [](IServerSession& s) { EXPECT_EQ(9, static_cast<int>(s.getAccountingBehavior())); }, "09 00 00 00",
     "05 00 00 00 02 0d 00 00 00"},
    {"getVerificationLevel reads any non-zero byte as true",
     [](IServerSession& s) { EXPECT_TRUE(s.getVerificationLevel()); }, "02", "05 00 00 00 02 0f 00 00 00"},
    {"getAccountidFile", [](IServerSession& s) { EXPECT_EQ(RESULT_READ_ERROR, s.getAccountidFile("f")); },
     "02 00 00 00", "05 00 00 00 02 14 00 00 00 01 00 00 00 66"},
    {"setAccountidFile", [](IServerSession& s) { EXPECT_EQ(RESULT_WRITE_ERROR, s.setAccountidFile("f")); },
     "03 00 00 00", "05 00 00 00 02 15 00 00 00 01 00 00 00 66"},
    {"setAccountingData: the submitter before the record",
     [](IServerSession& s) {
       SubmitterInfo submitter{"u", "", "", 1};
       AccountingStruct accounting{"a", "", 2, 3, 4};
       s.setAccountingData(submitter, accounting);
     },
     "",
     "05 00 00 00 02 0a 00 00 00"
     " 01 00 00 00 75 00 00 00 00 00 00 00 00 01 00 00 00"
     " 01 00 00 00 61 00 00 00 00 02 00 00 00 03 00 00 00 04 00 00 00 00 00 00 00"},
};

TEST_F(ProxyFixture, SendsTheGoldenRequestAndDecodesTheReply) {
  for (const RequestCase& c : kRequestCases) {
    connection->sent.clear();
    connection->Reply(c.reply);
    c.call(*proxy);
    ASSERT_EQ(1u, connection->sent.size()) << c.name;
    EXPECT_EQ(c.request, connection->sent[0]) << c.name;
  }
  EXPECT_EQ(static_cast<int>(std::size(kRequestCases)), connection->freed) << "every reply is handed back";
  EXPECT_TRUE(reports.Reports().empty());
}

TEST_F(ProxyFixture, AsksForTheModuleIdOnceAtConstruction) {
  ASSERT_EQ(1u, connection->askedModules.size());
  EXPECT_EQ("accounti", connection->askedModules[0]);
  connection->Reply("");
  proxy->ping();
  EXPECT_EQ(1u, connection->askedModules.size());
}

struct LostCase {
  const char* method;
  std::function<bool(IServerSession&)> callReturnsEmpty;
};

const LostCase kLostCases[] = {
    {"deleteAccountLogFiles", [](IServerSession& s) { return s.deleteAccountLogFiles() == DELETERESULT_NO_ERROR; }},
    {"getAccountingBehavior", [](IServerSession& s) { return s.getAccountingBehavior() == ACCOUNTINGBEHAVIOR_UNKNOWN; }},
    {"getVerificationLevel", [](IServerSession& s) { return !s.getVerificationLevel(); }},
    {"getAccountId", [](IServerSession& s) { return s.getAccountId().empty(); }},
    {"checkAccountId", [](IServerSession& s) { return !s.checkAccountId("x"); }},
    {"getAccountName", [](IServerSession& s) { return s.getAccountName("x").empty(); }},
    {"getAccountidFile", [](IServerSession& s) { return s.getAccountidFile("x") == RESULT_NO_ERROR; }},
    {"setAccountidFile", [](IServerSession& s) { return s.setAccountidFile("x") == RESULT_NO_ERROR; }},
    {"getAccountingLogDirectory", [](IServerSession& s) { return s.getAccountingLogDirectory().empty(); }},
};

TEST_F(ProxyFixture, LostReplyOfAMethodWithAResultIsReportedOnceAndGivesTheEmptyValue) {
  for (const LostCase& c : kLostCases) {
    reports.Clear();
    connection->LoseReply();
    EXPECT_TRUE(c.callReturnsEmpty(*proxy)) << c.method;
    auto fatals = reports.Fatals();
    ASSERT_EQ(1u, fatals.size()) << c.method;
    EXPECT_EQ(std::string("The connection was lost unexpectedly during method call but 'ServerSession.") + c.method +
                  "' has a return value or out params!",
              fatals[0].message);
    EXPECT_EQ(std::string("zam::iface::accounti::ServerSessionProxy::") + c.method, fatals[0].function);
    EXPECT_EQ("src\\ServerSessionProxy.cpp", fatals[0].path);
    EXPECT_EQ("ACCOUNTI", fatals[0].module);
    EXPECT_EQ(1, fatals[0].severity);
    EXPECT_EQ(11504, fatals[0].message_id);
  }
  EXPECT_EQ(static_cast<int>(std::size(kLostCases)), connection->freedEmpty) << "the empty reply is handed back too";
}

TEST_F(ProxyFixture, LostReplyOfAMethodWithoutResultIsQuiet) {
  connection->LoseReply();
  proxy->ping();
  connection->LoseReply();
  proxy->setAccountingData(SubmitterInfo{}, AccountingStruct{});
  connection->LoseReply();
  proxy->setAccountId("x");
  EXPECT_TRUE(reports.Reports().empty());
}

TEST_F(ProxyFixture, ShortReplyIsReportedAndGivesTheEmptyValue) {
  connection->Reply("03 00 00 00 61");
  EXPECT_EQ("", proxy->getAccountId());
  ASSERT_EQ(1u, reports.Reports().size());
  EXPECT_EQ("zam::iface::accounti::ServerSessionProxy::getAccountId", reports.Reports()[0].function);
  EXPECT_EQ(0u, reports.Reports()[0].message.rfind("The call 'ServerSession.getAccountId' failed: ", 0))
      << reports.Reports()[0].message;
}

TEST(ServerSessionProxyRelease, SendsItsCountOnceWhenDestroyedAndLeavesTheTable) {
  auto connection = std::make_shared<Recorder>(2);
  auto factory = [connection] { return std::make_shared<ServerSessionProxy>(5, connection); };
  {
    std::shared_ptr<ipc2::IProxy> first = connection->GetOrCreateProxy(5, factory);
    std::shared_ptr<ipc2::IProxy> second = connection->GetOrCreateProxy(5, factory);
    std::shared_ptr<ipc2::IProxy> third = connection->GetOrCreateProxy(5, factory);
    EXPECT_EQ(first, third) << "the table hands out the one live proxy";
    EXPECT_EQ(1u, connection->ProxyCount());
    connection->Reply("");
  }
  ASSERT_EQ(1u, connection->sent.size());
  EXPECT_EQ("05 00 00 00 02 07 00 00 00 03 00 00 00", connection->sent[0]);
  EXPECT_EQ(0u, connection->ProxyCount());
}

TEST(ServerSessionProxyRelease, ExplicitReleaseIsNotRepeatedByTheDestructor) {
  auto connection = std::make_shared<Recorder>(2);
  {
    auto proxy = std::make_shared<ServerSessionProxy>(5, connection);
    proxy->Release();
  }
  EXPECT_EQ(1u, connection->sent.size());
}

// A connection that fails every send, as a transport whose peer has gone may.
struct ThrowingConnection : Recorder {
  std::shared_ptr<ipc2::ByteStream> Send(std::shared_ptr<ipc2::ByteStream>, bool) override {
    throw ipc2::RemoteError("peer gone");
  }
};

TEST(ServerSessionProxyRelease, DestructorOnALostConnectionLetsNothingOut) {
  ReportCapture reports;
  auto lost = std::make_shared<Recorder>(2);
  EXPECT_NO_THROW({ auto proxy = std::make_shared<ServerSessionProxy>(5, lost); });  // release answered empty
  auto throwing = std::make_shared<ThrowingConnection>();
  EXPECT_NO_THROW({ auto proxy = std::make_shared<ServerSessionProxy>(5, throwing); });
  EXPECT_TRUE(reports.Reports().empty()) << "a lost release is not reported";
}


// A connection whose every send fails as thrown.
struct FailingConnection : Recorder {
  explicit FailingConnection(std::function<void()> fail) : fail_(std::move(fail)) {}
  std::shared_ptr<ipc2::ByteStream> Send(std::shared_ptr<ipc2::ByteStream> request, bool wait) override {
    Recorder::Send(std::move(request), wait);
    fail_();
    return nullptr;
  }
  std::function<void()> fail_;
};

struct FailureCase {
  const char* name;
  std::function<void()> fail;
  const char* report;  // the one report's message; empty: none, the far end reported it
};

const FailureCase kFailureCases[] = {
    {"the far end could not serve it", [] { throw ipc2::RemoteError("the store is closed"); },
     "The call 'ServerSession.getAccountId' failed: the store is closed"},
    {"the far end reported it itself", [] { throw ipc2::RemoteError("object 5 refused the request", true); }, ""},
    {"beyond the frame limit", [] { throw std::length_error("a message of 9 bytes exceeds the frame limit"); },
     "The call 'ServerSession.getAccountId' failed: a message of 9 bytes exceeds the frame limit"},
};

TEST(ServerSessionProxyFailure, ACallThatFailsReturnsTheEmptyValueAfterOneReport) {
  for (const FailureCase& c : kFailureCases) {
    ReportCapture reports;
    auto connection = std::make_shared<FailingConnection>(c.fail);
    auto proxy = std::make_shared<ServerSessionProxy>(5, connection);
    std::string result = "untouched";
    EXPECT_NO_THROW(result = proxy->getAccountId()) << c.name;
    EXPECT_EQ("", result) << c.name;
    std::vector<std::string> expected;
    if (*c.report != '\0') expected.push_back(c.report);
    EXPECT_EQ(expected, reports.FatalMessages()) << c.name;
    EXPECT_NO_THROW(proxy->ping()) << c.name;
  }
}

TEST(ServerSessionProxyFailure, AnEmptyReferenceArgumentIsNotSentAndIsReported) {
  ReportCapture reports;
  auto connection = std::make_shared<Recorder>(2);
  auto proxy = std::make_shared<AccountServiceProxy>(0, connection);
  EXPECT_NO_THROW(proxy->addClientSession(nullptr));
  EXPECT_TRUE(connection->sent.empty());
  ASSERT_EQ(1u, reports.Fatals().size());
  EXPECT_EQ("zam::iface::accounti::AccountServiceProxy::addClientSession", reports.Fatals()[0].function);
  EXPECT_EQ("The call 'AccountService.addClientSession' failed: an empty ClientSession reference has no wire form",
            reports.Fatals()[0].message);
}

TEST(ServerSessionProxyRelease, AnEarlyReleaseLeavesTheTableAndTheIdDecodesToANewProxy) {
  for (bool sendFails : {false, true}) {
    std::shared_ptr<Recorder> connection =
        sendFails ? std::make_shared<FailingConnection>([] { throw ipc2::RemoteError("peer gone"); })
                  : std::make_shared<Recorder>(2);
    auto factory = [connection] { return std::make_shared<ServerSessionProxy>(5, connection); };
    std::shared_ptr<ipc2::IProxy> first = connection->GetOrCreateProxy(5, factory);
    connection->GetOrCreateProxy(5, factory);
    EXPECT_NO_THROW(first->Release());
    EXPECT_EQ(0u, connection->ProxyCount()) << "also when the release fails: " << sendFails;
    std::shared_ptr<ipc2::IProxy> second = connection->GetOrCreateProxy(5, factory);
    EXPECT_NE(first, second);
    first.reset();
    EXPECT_EQ(1u, connection->ProxyCount()) << "the old proxy's end leaves the new one in the table";
    second.reset();
    ASSERT_EQ(2u, connection->sent.size());
    EXPECT_EQ("05 00 00 00 02 07 00 00 00 02 00 00 00", connection->sent[0]) << "two hand-outs";
    EXPECT_EQ("05 00 00 00 02 07 00 00 00 01 00 00 00", connection->sent[1]);
  }
}

}  // namespace
