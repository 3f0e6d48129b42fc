#ifndef ACCOUNTI_TESTS_TRANSPORT_HANDWRITTENSERVER_H
#define ACCOUNTI_TESTS_TRANSPORT_HANDWRITTENSERVER_H

#include <unistd.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <ipc2/ipc2.h>

#include "PeerCall.h"
#include "PeerStub.h"
#include "RecordingConnector.h"
#include "ReportCapture.h"
#include "TransportEnvironment.h"

namespace transport_test {

// HandWrittenServer: a fixture with a server of this process, registered under name, that a
// test reaches by hand-written bytes, beside one good client of the runtime's own; the server's
// reports are the test's. A fault of a hand-written client must cost only its own connection:
// ExpectGoodClientServed checks that the good client is still served.
class HandWrittenServer : public ::testing::Test {
 protected:
  explicit HandWrittenServer(std::string name) : name_(std::move(name)) {}

  void SetUp() override {
    server->SetProtocolChecksum("C0FFEE");
    server->Register(name_);
    good = std::make_shared<zam::proglibs::ipc2::Connector>()->ConnectImpl(name_, environment.SocketOf(name_),
                                                                          {"accounti"});
    ASSERT_TRUE(good);
  }
  void ExpectGoodClientServed() {
    std::shared_ptr<zam::proglibs::ipc2::ByteStream> reply = PeerCall(0, PeerStub::kPid).Send(*good);
    ASSERT_TRUE(reply);
    EXPECT_EQ(::getpid(), PeerCall::ReadInt(*reply));
  }
  // The report the server makes when it closes a client's connection for problem.
  std::string Closed(const std::string& problem) { return ServerClosedReport(name_, problem); }

  const std::string name_;
  TransportEnvironment environment;
  testing_support::ReportCapture reports;
  TestServer server;
  std::shared_ptr<zam::proglibs::ipc2::ConnectionHandler> good;
};

}  // namespace transport_test

#endif  // ACCOUNTI_TESTS_TRANSPORT_HANDWRITTENSERVER_H
