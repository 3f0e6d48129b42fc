// The version handshake against a root object of the test's own making, registered under the
// module's name, so that the server's answer can be anything.
#include <accounti/accounti.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <ipc2/ipc2.h>

#include "Hex.h"
#include "ReportCapture.h"

namespace ipc2 = zam::proglibs::ipc2;
using namespace zam::iface::accounti;
using testing_support::HexOf;
using testing_support::ReportCapture;

namespace {

// A root stub that answers the handshake with a scripted version and records what reached it.
class ScriptedRoot : public ipc2::IStub {
 public:
  explicit ScriptedRoot(std::string version) : version_(std::move(version)) {}
  int GetObjectId() override { return 0; }
  void* GetImplementationAddress() override { return this; }
  std::shared_ptr<ipc2::ByteStream> Receive(std::shared_ptr<ipc2::ByteStream> request,
                                            std::shared_ptr<ipc2::ConnectionHandler> connection) override {
    // Recorded before the answer is chosen, so the release request is kept too if it arrives.
    requests.push_back(HexOf(request->Data(), request->Size()));
    if (requests.size() > 1) return connection->Allocate(0);  // the root proxy's release
    // For "1.0.0" this allocates 13 bytes. The zero int must be encoded before the version, as the
    // client reads the reply in that order.
    auto reply = connection->Allocate(8 + static_cast<int>(version_.size()));
    PrimitiveMarshaller<int>::Encode(reply, 0, connection);
    PrimitiveMarshaller<std::string>::Encode(reply, version_, connection);
    return reply;
  }
  // Counting does nothing here because shared pointers in Handshake and its factory lambda own the
  // stub.
  void IncreaseReferenceCount() override {}
  int DecreaseReferenceCount(int) override { return 0; }
  bool IsValid() override { return true; }

  std::vector<std::string> requests;

 private:
  std::string version_;
};

// Runs one connect against a scripted server and returns the requests it had received by then. The
// proxy goes out through root so that it outlives this call; were it dropped here, its release
// could show up as a second request.
std::vector<std::string> Handshake(const std::string& version, std::shared_ptr<IAccountService>* root) {
  auto stub = std::make_shared<ScriptedRoot>(version);
  auto connector = std::make_shared<ipc2::Connector>();
  // Registration has to precede Connect, which finds the server by the module's name. The lambda
  // holds the stub, so the raw pointer passed beside it stays valid while the registration lasts.
  connector->RegisterServerImpl(
      "ACCOUNTI", false, "AccountService", stub.get(),
      [stub](unsigned int, std::shared_ptr<ipc2::ConnectionHandler>) -> std::shared_ptr<ipc2::IStub> { return stub; },
      {"accounti", "accountsettings"});
  *root = IAccountService::Connect();
  connector->UnregisterServerImpl();
  return stub->requests;
}

TEST(Handshake, RequestIsNineZeroBytes) {
  std::shared_ptr<IAccountService> root;
  auto requests = Handshake("1.0.0", &root);
  // Exactly one request is expected because root is still alive and has sent no release.
  ASSERT_EQ(1u, requests.size());
  EXPECT_EQ("00 00 00 00 00 00 00 00 00", requests[0]);
}

TEST(Handshake, EveryOtherServerVersionIsReportedOnceAndTheProxyStillReturned) {
  struct VersionCase {
    std::string server;
    bool differs;
  };
  // Only an exact match counts as equal: a shorter version, a trailing blank or newline and an
  // empty string all differ.
  const VersionCase kCases[] = {
      {"1.0.0", false}, {"1.0", true}, {"1.0.0 ", true}, {"", true}, {"1.0.1", true}, {"1.0.0\n", true},
  };
  for (const VersionCase& c : kCases) {
    // A fresh capture for each case keeps the count of one fatal report from including those of
    // earlier cases.
    ReportCapture reports;
    std::shared_ptr<IAccountService> root;
    Handshake(c.server, &root);
    // A version mismatch is reported but does not stop the connection, so the caller gets a usable
    // proxy type in either case.
    EXPECT_NE(nullptr, std::dynamic_pointer_cast<AccountServiceProxy>(root)) << c.server;
    auto fatals = reports.Fatals();
    if (!c.differs) {
      EXPECT_TRUE(fatals.empty()) << c.server;
      continue;
    }
    ASSERT_EQ(1u, fatals.size()) << c.server;
    EXPECT_EQ("Server version differs from client version (" + c.server + " != 1.0.0)", fatals[0].message);
    EXPECT_EQ("zam::iface::accounti::IAccountServiceConnector::Connect", fatals[0].function);
    EXPECT_EQ("src\\accountiConnector.cpp", fatals[0].path);
    EXPECT_EQ(1, fatals[0].severity);
    EXPECT_EQ(11504, fatals[0].message_id);
  }
}

TEST(Handshake, VersionWithAFormatDirectiveIsCarriedAsData) {
  ReportCapture reports;
  std::shared_ptr<IAccountService> root;
  // The server's text must reach the formatter as an argument, never as the format itself;
  // otherwise "%s" or "%n" would be acted on instead of appearing unchanged in the message.
  Handshake("%s%n%x", &root);
  ASSERT_EQ(1u, reports.Fatals().size());
  EXPECT_EQ("Server version differs from client version (%s%n%x != 1.0.0)", reports.Fatals()[0].message);
}

}  // namespace
