#include <accounti/ServerSessionStub.h>

#include <climits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <ipc2/ipc2.h>

#include "FakeServerSession.h"
#include "Hex.h"
#include "Recorder.h"
#include "ReportCapture.h"

namespace ipc2 = zam::proglibs::ipc2;
using namespace zam::iface::accounti;
using testing_support::FakeServerSession;
using testing_support::HexOf;
using testing_support::Recorder;
using testing_support::ReportCapture;
using testing_support::StreamOf;

namespace {

// A ServerSessionStub exported on a server-side recording connection, over a fake session.
struct StubFixture : ::testing::Test {
  StubFixture() {
    Prime();
    stub = std::dynamic_pointer_cast<ServerSessionStub>(connection->GetOrCreateStub(
        implementation.get(), "ServerSession",
        [this](int id) { return std::make_shared<ServerSessionStub>(implementation, id, connection); }));
  }

  // The stubs hold their connection and the connection its stubs; closing breaks the cycle.
  ~StubFixture() override { connection->Close(); }

  // The answers the implementation gives; setters change them, so each case starts from here.
  void Prime() {
    implementation->calls.clear();
    implementation->accountId = "abc";
    implementation->accountName = std::string(300, 'n');
    implementation->behavior = ACCOUNTINGBEHAVIOR_INTERACTIVE;
    implementation->level = true;
    implementation->deleteResult = DELETERESULT_DELETE_ERROR;
    implementation->fileResult = RESULT_WRITE_ERROR;
    implementation->logDirectory = "/var/log/acc";
  }

  // Serves a request given from the module id on; returns the reply's bytes, or "none".
  std::string Serve(const std::string& requestHex) {
    std::shared_ptr<ipc2::ByteStream> reply = stub->Receive(StreamOf(requestHex), connection);
    return reply ? HexOf(*reply) : "none";
  }

  std::shared_ptr<Recorder> connection = std::make_shared<Recorder>(2, true);
  std::shared_ptr<FakeServerSession> implementation = std::make_shared<FakeServerSession>();
  std::shared_ptr<ServerSessionStub> stub;
  ReportCapture reports;
};

struct DispatchCase {
  const char* request;  // from the module id on
  const char* reply;
  const char* call;     // what the implementation saw
};

const DispatchCase kDispatchCases[] = {
    {"02 09 00 00 00", "", "ping"},
    {"ff 09 00 00 00", "", "ping"},  // the module id is not looked at
    {"00 0b 00 00 00", "01 00 00 00", "deleteAccountLogFiles"},
    {"02 0c 00 00 00 63 00 00 00", "", "setAccountingBehavior 99"},
    {"02 0d 00 00 00", "02 00 00 00", "getAccountingBehavior"},
    {"02 0e 00 00 00 02", "", "setVerificationLevel true"},
    {"02 0e 00 00 00 00", "", "setVerificationLevel false"},
    {"02 0f 00 00 00", "01", "getVerificationLevel"},
    {"02 10 00 00 00 02 00 00 00 78 79", "", "setAccountId xy"},
    {"02 11 00 00 00", "03 00 00 00 61 62 63", "getAccountId"},
    {"02 12 00 00 00 03 00 00 00 61 62 63", "01", "checkAccountId abc"},
    {"02 14 00 00 00 01 00 00 00 66", "03 00 00 00", "getAccountidFile f"},
    {"02 15 00 00 00 00 00 00 00", "03 00 00 00", "setAccountidFile "},
    {"02 16 00 00 00", "0c 00 00 00 2f 76 61 72 2f 6c 6f 67 2f 61 63 63", "getAccountingLogDirectory"},
};

TEST_F(StubFixture, EachMethodIdCallsItsSlotAndAnswersWithTheExactResult) {
  for (const DispatchCase& c : kDispatchCases) {
    Prime();
    EXPECT_EQ(c.reply, Serve(c.request)) << c.request;
    ASSERT_EQ(1u, implementation->Calls().size()) << c.request;
    EXPECT_EQ(c.call, implementation->Calls()[0]) << c.request;
  }
  EXPECT_TRUE(reports.Reports().empty());
}

TEST_F(StubFixture, LongTextResultFillsItsReplyExactly) {
  std::shared_ptr<ipc2::ByteStream> reply = stub->Receive(StreamOf("02 13 00 00 00 00 00 00 00"), connection);
  ASSERT_TRUE(reply);
  EXPECT_EQ(304u, reply->Size());
  EXPECT_EQ(304u, reply->Capacity());
}

TEST_F(StubFixture, AccountingDataArrivesWhole) {
  Serve("02 0a 00 00 00 01 00 00 00 75 01 00 00 00 68 00 00 00 00 2a 00 00 00"
        " 02 00 00 00 61 31 01 00 00 00 64 02 00 00 00 03 00 00 00 00 00 00 00 00 01 00 00");
  EXPECT_EQ("u", implementation->submitter.userName);
  EXPECT_EQ("h", implementation->submitter.hostName);
  EXPECT_EQ(42, implementation->submitter.processId);
  EXPECT_EQ("a1", implementation->accounting.accountId);
  EXPECT_EQ("d", implementation->accounting.documentName);
  EXPECT_EQ(2, implementation->accounting.pages);
  EXPECT_EQ(3, implementation->accounting.copies);
  EXPECT_EQ(1ll << 40, implementation->accounting.bytes);
}

TEST_F(StubFixture, RequestIsHandedBackBeforeTheImplementationRuns) {
  Serve("02 09 00 00 00");
  EXPECT_EQ(1, connection->freed);
}

TEST_F(StubFixture, ReservedAndForeignIdsAreReportedAndRefused) {
  struct Refused {
    const char* request;
    const char* message;
  };
  const Refused kRefused[] = {
      {"02 08 00 00 00", "ADD_REF should not occur!"},
      {"02 17 00 00 00", "Unsupported method"},  // 23: ClientSession's release id
      {"02 06 00 00 00", "Unsupported method"},  // 6: an AccountService method
      {"02 00 00 00 00", "Unsupported method"},  // 0: the handshake, only the root stub answers it
      {"02 ff ff ff ff", "Unsupported method"},
      {"02 01 00 00 00", "Unsupported method"},
  };
  for (const Refused& c : kRefused) {
    reports.Clear();
    EXPECT_EQ("none", Serve(c.request)) << c.request;
    auto fatals = reports.Fatals();
    ASSERT_EQ(1u, fatals.size()) << c.request;
    EXPECT_EQ(c.message, fatals[0].message);
    EXPECT_EQ("zam::iface::accounti::ServerSessionStub::Receive", fatals[0].function);
    EXPECT_EQ("src\\ServerSessionStub.cpp", fatals[0].path);
    EXPECT_EQ(11504, fatals[0].message_id);
  }
  EXPECT_TRUE(implementation->Calls().empty());
  EXPECT_EQ(0, connection->freed) << "a refused request is not handed back";
}

TEST_F(StubFixture, MalformedArgumentsThrowAndCallNothing) {
  const char* const kMalformed[] = {
      "02",                          // method id cut off
      "02 10 00 00 00 05 00 00 00 61",  // text shorter than its length
      "02 10 00 00 00 ff ff ff ff",  // negative length
      "02 0c 00 00 00 01",           // enumeration cut off
      "02 0e 00 00 00",              // bool missing
      "02 07 00 00 00 01 00",        // release count cut off
  };
  for (const char* request : kMalformed) {
    EXPECT_THROW(Serve(request), ipc2::MalformedMessage) << request;
  }
  EXPECT_TRUE(implementation->Calls().empty());
  EXPECT_EQ(1u, connection->StubCount());
}

TEST_F(StubFixture, HandOutsAreTakenBackByTheReleaseCount) {
  auto again = [this] {
    return connection->GetOrCreateStub(implementation.get(), "ServerSession",
                                       [](int) -> std::shared_ptr<ipc2::IStub> { return nullptr; });
  };
  EXPECT_EQ(stub, again());
  EXPECT_EQ(stub, again());  // three hand-outs in all
  std::weak_ptr<ServerSessionStub> watch = stub;
  std::weak_ptr<FakeServerSession> implementationWatch = implementation;
  EXPECT_EQ("", Serve("02 07 00 00 00 02 00 00 00"));
  EXPECT_EQ(1u, connection->StubCount()) << "one hand-out is still out";
  EXPECT_EQ("", Serve("02 07 00 00 00 01 00 00 00"));
  EXPECT_EQ(0u, connection->StubCount());
  EXPECT_TRUE(reports.Reports().empty());
  stub.reset();
  implementation.reset();
  EXPECT_TRUE(watch.expired()) << "the dropped stub is gone";
  EXPECT_TRUE(implementationWatch.expired()) << "and with it the implementation";
}

TEST_F(StubFixture, ReleaseBelowZeroIsReportedAndDropsTheStub) {
  EXPECT_EQ("", Serve("02 07 00 00 00 02 00 00 00"));
  auto fatals = reports.Fatals();
  ASSERT_EQ(1u, fatals.size());
  EXPECT_EQ("Negative reference count", fatals[0].message);
  EXPECT_EQ("zam::iface::accounti::ServerSessionStub::DecreaseReferenceCount", fatals[0].function);
  EXPECT_EQ(0u, connection->StubCount());
}

TEST(ServerSessionStubCount, DecreaseReturnsTheNewCountAndReportsBelowZero) {
  ReportCapture reports;
  auto connection = std::make_shared<Recorder>(2, true);
  auto stub = std::make_shared<ServerSessionStub>(std::make_shared<FakeServerSession>(), 1, connection);
  EXPECT_EQ(0, stub->DecreaseReferenceCount(1));
  EXPECT_TRUE(reports.Reports().empty());
  EXPECT_EQ(-1, stub->DecreaseReferenceCount(1));
  EXPECT_EQ(1u, reports.Fatals().size());
  stub->IncreaseReferenceCount();
  stub->IncreaseReferenceCount();
  EXPECT_EQ(INT_MAX, stub->DecreaseReferenceCount(INT_MIN)) << "a count from the peer clamps, never overflows";
  EXPECT_TRUE(stub->IsValid());
  EXPECT_EQ(1, stub->GetObjectId());
}

TEST(ServerSessionStubCount, ReleaseOfAStubNotOwnedBySharedPointerThrowsBadWeakPtr) {
  auto connection = std::make_shared<Recorder>(2, true);
  ServerSessionStub stub(std::make_shared<FakeServerSession>(), 1, connection);
  EXPECT_THROW(stub.Receive(StreamOf("02 07 00 00 00 01 00 00 00"), connection), std::bad_weak_ptr);
}

}  // namespace
