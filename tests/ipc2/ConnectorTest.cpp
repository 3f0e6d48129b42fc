/*
 * Checks which way a connection takes to its server, by a direct call in this process or over a
 * socket, and what becomes of settings that cannot be read. The fixture keeps one server here and
 * one in a helper process. The tests change environment variables, connect by name and send a call
 * whose reply tells which process and thread served it. Each connection or registration goes by
 * the settings of that moment, so a variable has to be set before it.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <ipc2/ipc2.h>

#include "PeerProcess.h"
#include "PeerStub.h"
#include "RecordingConnector.h"
#include "ReportCapture.h"
#include "TransportEnvironment.h"

namespace ipc2 = zam::proglibs::ipc2;
using namespace transport_test;
using testing_support::ReportCapture;

namespace {

constexpr char kHere[] = "HERE";    // registered in this process
constexpr char kThere[] = "THERE";  // registered in a helper process only

bool Exists(const std::string& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0;
}

// The helper is started while the fixture is constructed, so what a test sets in the environment
// later changes this process only. The environment is declared first and therefore outlives both
// servers.
class Transport : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(there.WaitForLine("ready"));
    here->Register(kHere);
  }
  void TearDown() override {
    // The helper serves until its input closes, so this has to come before the wait for its exit.
    there.CloseInput();
    EXPECT_EQ(0, there.Wait());
  }
  // How a call reached the server behind connection.
  std::string Way(const std::shared_ptr<ipc2::ConnectionHandler>& connection) {
    if (!connection) return "none";
    std::shared_ptr<ipc2::ByteStream> reply = PeerCall(0, PeerStub::kBounce).Int(0).Int(0).Byte(0).Send(*connection);
    if (!reply) return "lost";
    // The first hop is the server's own. A reply without hops makes at() throw, which fails the
    // test.
    Hop hop = PeerCall::ReadHops(*reply).at(0);
    if (hop.pid == there.Pid()) return "other process";
    if (hop.pid != ::getpid()) return "unknown process";
    // A direct call runs on the caller's own thread; one that came over the socket is served by
    // another thread of this same process.
    return hop.tid == ThreadId() ? "in process" : "socket in this process";
  }

  TransportEnvironment environment;
  ReportCapture reports;
  PeerProcess there{{"serve", kThere}};
  TestServer here;
};

TEST_F(Transport, ConnectTakesTheWayThatSettingAndAddressSay) {
  struct Choice {
    const char* transport;  // IPC2_TRANSPORT, null: unset
    const char* name;
    bool address;  // the socket's path given to ConnectImpl
    const char* way;
  };
  // An address outweighs both the setting and a server in this process: with "inprocess", THERE is
  // out of reach by name ("none"), yet its socket's path leads to "other process".
  const Choice kChoices[] = {
      {nullptr, kHere, false, "in process"},
      {nullptr, kThere, false, "other process"},
      {nullptr, kHere, true, "socket in this process"},
      {"auto", kHere, false, "in process"},
      {"socket", kHere, false, "socket in this process"},
      {"socket", kThere, false, "other process"},
      {"inprocess", kHere, false, "in process"},
      {"inprocess", kThere, false, "none"},
      {"inprocess", kThere, true, "other process"},
  };
  for (const Choice& c : kChoices) {
    if (c.transport != nullptr) {
      environment.Set("IPC2_TRANSPORT", c.transport);
    } else {
      // Without this, a row that wants the variable unset would inherit the value of the row
      // before it.
      environment.Unset("IPC2_TRANSPORT");
    }
    std::string address = c.address ? environment.SocketOf(c.name) : "";
    auto connection = std::make_shared<ipc2::Connector>()->ConnectImpl(c.name, address, {"accounti"});
    EXPECT_EQ(c.way, Way(connection)) << (c.transport ? c.transport : "unset") << ", " << c.name
                                      << (c.address ? ", with the address" : "");
  }
  EXPECT_THAT(reports.FatalMessages(), ::testing::IsEmpty());
}

TEST_F(Transport, ServerWithSocketsOffListensOnlyInProcess) {
  environment.Set("IPC2_TRANSPORT", "inprocess");
  TestServer quiet;
  quiet->Register("QUIET");
  EXPECT_FALSE(Exists(environment.SocketOf("QUIET")));
  EXPECT_EQ("in process", Way(std::make_shared<ipc2::Connector>()->ConnectImpl("QUIET", "", {"accounti"})));
  // Registering again with sockets on opens the socket.
  environment.Unset("IPC2_TRANSPORT");
  quiet->Register("QUIET");
  EXPECT_TRUE(Exists(environment.SocketOf("QUIET")));
  EXPECT_THAT(reports.FatalMessages(), ::testing::IsEmpty());
}

TEST_F(Transport, UnreadableSettingsAreReportedAndTheirDefaultsUsed) {
  struct Unreadable {
    const char* variable;
    const char* value;
    const char* report;
  };
  // The process warns of a value once, so each row needs one that no earlier connection here has
  // met. The two ring sizes fail differently: 2048 is a power of two but below 4096, while 12288
  // is in range but is 3 * 4096.
  const Unreadable kUnreadable[] = {
      {"IPC2_TRANSPORT", "bogus", "IPC2_TRANSPORT=bogus is none of auto, socket, inprocess; auto is used"},
      {"IPC2_FRAME_LIMIT", "12", "IPC2_FRAME_LIMIT=12 is not a number from 256 to 2147483647; the default is used"},
      {"IPC2_CALL_TIMEOUT_MS", "soon",
       "IPC2_CALL_TIMEOUT_MS=soon is not a number from 1 to 2147483647; the default is used"},
      {"IPC2_CONNECT_TIMEOUT_MS", "-5",
       "IPC2_CONNECT_TIMEOUT_MS=-5 is not a number from 1 to 2147483647; the default is used"},
      {"IPC2_SERVE_THREADS", "0", "IPC2_SERVE_THREADS=0 is not a number from 1 to 1024; the default is used"},
      {"IPC2_ALLOWED_GROUP", "no such group", "IPC2_ALLOWED_GROUP=no such group names no group; no group is allowed"},
      {"IPC2_CALL_MONITOR", "maybe", "IPC2_CALL_MONITOR=maybe is neither on nor off; on is used"},
      {"IPC2_SHM", "on", "IPC2_SHM=on is none of auto, off; auto is used"},
      {"IPC2_SPIN_US", "20000", "IPC2_SPIN_US=20000 is not a number from 0 to 10000; the default is used"},
      {"IPC2_SHM_RING", "2048", "IPC2_SHM_RING=2048 is not a number from 4096 to 16777216; the default is used"},
      {"IPC2_SHM_RING", "12288", "IPC2_SHM_RING=12288 is not a power of two; 65536 is used"},
  };
  for (const Unreadable& c : kUnreadable) {
    // Drops the previous row's warning, as the check below expects exactly one.
    reports.Clear();
    environment.Set(c.variable, c.value);
    auto connection = std::make_shared<ipc2::Connector>()->ConnectImpl(kThere, "", {"accounti"});
    EXPECT_EQ("other process", Way(connection)) << c.variable;
    // Each connection reads the settings again; a value is told of once in the process.
    auto again = std::make_shared<ipc2::Connector>()->ConnectImpl(kThere, "", {"accounti"});
    EXPECT_EQ("other process", Way(again)) << c.variable;
    EXPECT_THAT(reports.WarningMessages(), ::testing::ElementsAre(c.report)) << "a warning: the default is used";
    EXPECT_THAT(reports.FatalMessages(), ::testing::IsEmpty());
    environment.Unset(c.variable);
  }
}

}  // namespace
