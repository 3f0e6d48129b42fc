/*
 * Drives the connecting side of the ipc2 transport over Unix sockets and checks what a caller gets
 * back, what is reported and how long it waits. Some tests talk to a real server in a child
 * process, the others to a scripted socket that sends fixed bytes or nothing. Connections go
 * through the fixture's Connect, which is given only a server name, so a test sets up the folder,
 * the socket and the timeouts before calling it. Reports pile up in the fixture's capture, so
 * loops clear it before each case.
 */
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <ipc2/ipc2.h>

#include "Hex.h"
#include "PeerProcess.h"
#include "PeerStub.h"
#include "RawClient.h"
#include "ReportCapture.h"
#include "TransportEnvironment.h"

namespace ipc2 = zam::proglibs::ipc2;
using namespace std::chrono_literals;
using namespace transport_test;
using testing_support::ReportCapture;

namespace {

// The expected reports below spell this name out, so a change here has to be made in them too.
constexpr char kName[] = "DIALTEST";

// A socket that listens but is no server: it accepts nobody, or answers as a script says.
class FakeServer {
 public:
  // Once listen succeeds, the kernel completes connects into the backlog without any accept, so a
  // client gets as far as waiting for a hello. The path must be free: bind fails on an existing
  // socket file, even one whose socket is closed.
  explicit FakeServer(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = UnixAddress(path);
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 4) != 0) {
      throw std::runtime_error("cannot listen on " + path);
    }
  }
  ~FakeServer() {
    // The join comes first because the thread uses fd_ and may still set client_. It returns only
    // after accept does, so a test that calls AnswerWith has to connect a client as well.
    if (answer_.joinable()) answer_.join();
    if (client_ >= 0) ::close(client_);
    ::close(fd_);
  }
  // Accepts one client and sends it bytes, then closes, or keeps it without reading further.
  void AnswerWith(const std::string& hex, bool keep = false) {
    // The bytes are converted on the calling thread and owned by the lambda, so hex need not
    // outlive the call. Call this once per object: assigning to a thread that is still joinable
    // ends the program.
    answer_ = std::thread([this, keep, bytes = testing_support::BytesOf(hex)] {
      int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      // MSG_NOSIGNAL keeps a client that has already gone from killing the test with SIGPIPE. With
      // an empty script nothing is sent, and the client sees only the end of the stream.
      ssize_t sent = ::send(client, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      (void)sent;
      // A kept socket stays open until the destructor, so the client meets silence or a full
      // buffer instead of an end of stream.
      if (keep) {
        client_ = client;
      } else {
        ::close(client);
      }
    });
  }

 private:
  int fd_ = -1;
  int client_ = -1;  // written by answer_ before it ends, read after the join
  std::thread answer_;
};

class Dialing : public ::testing::Test {
 protected:
  // Returns null when no connection came. The connector is local to this call, so tests hold
  // nothing but the connection and read the cause of a failure from the reports or from
  // LastConnectFailure.
  std::shared_ptr<ipc2::ConnectionHandler> Connect(const std::vector<std::string>& modules = {"accounti"},
                                                   const std::string& checksum = "") {
    auto connector = std::make_shared<ipc2::Connector>();
    // Set before ConnectImpl, because checksums are compared while connecting; an empty one skips
    // the comparison.
    connector->SetProtocolChecksum(checksum);
    // The empty second argument names no socket path; the fakes rely on the connector arriving at
    // environment.SocketOf(kName) by itself.
    return connector->ConnectImpl(kName, "", modules);
  }
  // Fetches the server's own reports through a fresh connection with the default modules and no
  // checksum, so it works right after a refused one. Failures come back as text and show up in the
  // caller's comparison.
  std::string ServerReports(PeerProcess& server) {
    auto connection = Connect();
    if (!connection) return "no connection";
    std::shared_ptr<ipc2::ByteStream> reply = PeerCall(0, PeerStub::kReports).Send(*connection);
    return reply ? PeerCall::ReadText(*reply) : "no reply from " + std::to_string(server.Pid());
  }
  TransportEnvironment environment;
  ReportCapture reports;
};

// The client asks for accountsettings alone, yet that module has id 2 and accounti, not asked for,
// has id 1: the numbering does not depend on the request. A name the server does not carry gives
// 0.
TEST_F(Dialing, ModuleIdsAreTheServersWhateverTheClientAsksFor) {
  PeerProcess server({"serve", kName});
  ASSERT_TRUE(server.WaitForLine("ready"));
  auto connection = Connect({"accountsettings"});
  ASSERT_TRUE(connection);
  EXPECT_EQ(1, connection->GetModuleId("accounti"));
  EXPECT_EQ(2, connection->GetModuleId("accountsettings"));
  EXPECT_EQ(0, connection->GetModuleId("other"));
  EXPECT_THAT(reports.FatalMessages(), ::testing::IsEmpty());
}

TEST_F(Dialing, MismatchesAreRefusedWithAReportOnBothSides) {
  struct Mismatch {
    const char* name;
    std::vector<std::string> modules;
    const char* clientChecksum;
    const char* clientReport;
    const char* serverProblem;
  };
  const Mismatch kMismatches[] = {
      {"a module the server does not carry", {"accounti", "unknown"}, "",
       "The server DIALTEST does not carry the module unknown",
       "it asks for the module unknown, which this server does not carry"},
      {"another protocol checksum", {"accounti"}, "BEEF",
       "The server DIALTEST has the protocol checksum C0FFEE, this client BEEF",
       "it has the protocol checksum BEEF, this server C0FFEE"},
  };
  PeerProcess server({"serve", kName, "C0FFEE"});
  ASSERT_TRUE(server.WaitForLine("ready"));
  // The server is one process for the whole loop and its reports are never cleared, so the
  // expected text grows by one line per mismatch, while the client's capture is emptied each time.
  std::string expected;
  for (const Mismatch& c : kMismatches) {
    reports.Clear();
    EXPECT_EQ(nullptr, Connect(c.modules, c.clientChecksum)) << c.name;
    EXPECT_THAT(reports.FatalMessages(), ::testing::ElementsAre(c.clientReport)) << c.name;
    expected += ServerClosedReport(kName, c.serverProblem) + "\n";
    EXPECT_EQ(expected, ServerReports(server)) << c.name;
  }
  // Both refusals left the server serving: a matching checksum and a missing one are still
  // accepted afterwards.
  EXPECT_TRUE(Connect({"accounti"}, "C0FFEE")) << "the same checksum";
  EXPECT_TRUE(Connect({"accounti"}, "")) << "no checksum to compare";
  server.CloseInput();
  EXPECT_EQ(0, server.Wait());
}

TEST_F(Dialing, ServerThatAcceptsButNeverAnswersIsGivenUpAfterTheConnectTimeout) {
  ::mkdir(environment.Folder().c_str(), 0700);
  // No AnswerWith here: the client's connect succeeds through the backlog and the wait for the
  // hello is what runs out.
  FakeServer silent(environment.SocketOf(kName));
  environment.Set("IPC2_CONNECT_TIMEOUT_MS", "300");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(nullptr, Connect());
  // Only the lower bound is checked, as a busy machine may take longer; it shows that the client
  // really waited and did not fail early.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_THAT(reports.FatalMessages(), ::testing::ElementsAre("The server DIALTEST did not answer within 300 ms"));
}

TEST_F(Dialing, WhatAServerAnswersInsteadOfAHelloIsReported) {
  struct Answer {
    const char* name;
    const char* bytes;
    const char* report;  // null: none
  };
  const Answer kAnswers[] = {
      {"a refusal", "07 00 00 00 04 00 00 00 00 00 00 00 00 67 6f 20 61 77 61 79",
       "The server DIALTEST refused the connection: go away"},
      {"a reply", "00 00 00 00 03 00 00 00 00 00 00 00 00",
       "The server DIALTEST does not speak this protocol: the first frame is not a hello"},
      {"a broken frame", "00 00 00 00 08 00 00 00 00 00 00 00 00",
       "The server DIALTEST broke the connection: a frame of the unknown kind 8 arrived"},
      {"a hello larger than a hello may be", "01 00 01 00 01 00 00 00 00 00 00 00 00",
       "The server DIALTEST broke the connection: a frame of 65537 bytes exceeds the limit of 65536 bytes"},
      {"nothing, then the end", "", nullptr},
  };
  ::mkdir(environment.Folder().c_str(), 0700);
  // Each pass unlinks the socket file left by the one before, since closing a socket does not
  // remove its file and the next bind would fail.
  for (const Answer& c : kAnswers) {
    reports.Clear();
    ::unlink(environment.SocketOf(kName).c_str());
    FakeServer fake(environment.SocketOf(kName));
    // The script has to be started before Connect, which blocks this thread until the answer or
    // the end arrives.
    fake.AnswerWith(c.bytes);
    EXPECT_EQ(nullptr, Connect()) << c.name;
    if (c.report != nullptr) {
      EXPECT_THAT(reports.FatalMessages(), ::testing::ElementsAre(c.report)) << c.name;
    } else {
      // An end without a hello still fails the connect, but raises no fatal report; the cause is
      // available only as a value, which EachFailedConnectSaysWhyAsAValue checks as Refused.
      EXPECT_THAT(reports.FatalMessages(), ::testing::IsEmpty()) << c.name;
    }
  }
}

// A server's hello may only take the shared-memory ring the client offered, or a smaller one
// (kServerHello with the ring byte after its modules).
TEST_F(Dialing, AHelloThatAnswersARingNotOfferedBreaksTheConnection) {
  struct Answer {
    const char* name;
    const char* shm;   // the client's IPC2_SHM
    const char* ring;  // the byte the server's hello ends with
    const char* problem;
  };
  // The ring byte is the exponent of the size, written in hex: 14 is 20, hence 2^20 against an
  // offer of 2^16, and 0b is 11. In the last row 10 is 16, the size otherwise offered, and it is
  // refused because IPC2_SHM is off.
  const Answer kAnswers[] = {
      {"a ring larger than offered", "auto", "14", "it answered a shared ring of 2^20 bytes to an offer of 2^16"},
      {"a ring smaller than any", "auto", "0b", "it answered a shared ring of 2^11 bytes to an offer of 2^16"},
      {"a ring where none was offered", "off", "10", "it answered a shared ring of 2^16 bytes where none was offered"},
  };
  ::mkdir(environment.Folder().c_str(), 0700);
  std::string hello(kServerHello);
  // This changes only the two hex digits of the first byte; the added byte itself is appended in
  // the loop, so the hello is consistent only once c.ring follows it.
  hello.replace(0, 2, "33");  // one byte more
  for (const Answer& c : kAnswers) {
    reports.Clear();
    environment.Set("IPC2_SHM", c.shm);
    ::unlink(environment.SocketOf(kName).c_str());
    FakeServer fake(environment.SocketOf(kName));
    // The socket is kept open so that the failure comes from the ring byte and not from a closed
    // connection.
    fake.AnswerWith(hello + " " + c.ring, true);
    EXPECT_EQ(nullptr, Connect()) << c.name;
    EXPECT_THAT(reports.FatalMessages(),
                ::testing::ElementsAre(std::string("The server DIALTEST broke the connection: ") + c.problem))
        << c.name;
  }
}

// What the connecting thread learns when no connection came, one case per kind.
TEST_F(Dialing, EachFailedConnectSaysWhyAsAValue) {
  using Kind = ipc2::ConnectFailure::Kind;
  struct Case {
    const char* label;
    const char* answer;  // what a fake server sends; null: no server at all
    bool folderOpenToOthers;
    Kind kind;
    const char* reason;  // part of it
  };
  // Refused also covers a hello that the client itself turns down: in the fourth row the server
  // answers properly, but its C0FFEE does not match the BEEF that Connect passes below.
  const Case kCases[] = {
      {"nobody listens", nullptr, false, Kind::NoServer, "No server listens at"},
      {"a refusal", "07 00 00 00 04 00 00 00 00 00 00 00 00 67 6f 20 61 77 61 79", false, Kind::Refused,
       "refused the connection: go away"},
      {"closed without a hello", "", false, Kind::Refused, "closed the connection before its hello"},
      {"a hello with another checksum", kServerHello, false, Kind::Refused, "has the protocol checksum C0FFEE"},
      {"an unsafe runtime folder", nullptr, true, Kind::LocalFailure, "is refused (it has mode 0775"},
  };
  for (const Case& c : kCases) {
    reports.Clear();
    ::mkdir(environment.Folder().c_str(), 0700);
    ::chmod(environment.Folder().c_str(), c.folderOpenToOthers ? 0775 : 0700);
    ::unlink(environment.SocketOf(kName).c_str());
    // Declared outside the if so that the fake lives until Connect has returned.
    std::unique_ptr<FakeServer> fake;
    if (c.answer != nullptr) {
      fake = std::make_unique<FakeServer>(environment.SocketOf(kName));
      fake->AnswerWith(c.answer);
    }
    EXPECT_EQ(nullptr, Connect({"accounti"}, "BEEF")) << c.label;
    // Read before any other connect, since a later attempt replaces the value.
    ipc2::ConnectFailure failure = ipc2::Connector::LastConnectFailure();
    EXPECT_EQ(c.kind, failure.kind) << c.label;
    EXPECT_THAT(failure.reason, ::testing::HasSubstr(c.reason)) << c.label;
  }
  ::chmod(environment.Folder().c_str(), 0700);
  // The last case started no fake and unlinked the path, and the folder is closed to others again,
  // so a real server can take the name.
  PeerProcess server({"serve", kName});
  ASSERT_TRUE(server.WaitForLine("ready"));
  ASSERT_TRUE(Connect());
  EXPECT_EQ(Kind::None, ipc2::Connector::LastConnectFailure().kind) << "a connection made clears it";
  EXPECT_EQ("", ipc2::Connector::LastConnectFailure().reason);
}

// The past fault: a server stopped with SIGSTOP (the kernel still accepts into its backlog,
// its hello never comes) looked like a refusal. It did not answer, and the call timeout, when
// shorter, bounds that wait too.
TEST_F(Dialing, AStoppedServerDidNotAnswerWithinTheShorterTimeout) {
  struct Timeouts {
    const char* connect;
    const char* call;  // null: unset
    const char* report;
  };
  // The shorter of the two timeouts wins, whichever it is: 60000 with 300 and 300 with 60000 both
  // give up after 300 ms, and the reason names the one that applied.
  const Timeouts kTimeouts[] = {
      {"300", nullptr, "The server DIALTEST did not answer within 300 ms"},
      {"60000", "300", "The server DIALTEST did not answer within 300 ms"},
      {"300", "60000", "The server DIALTEST did not answer within 300 ms"},
  };
  PeerProcess server({"serve", kName});
  ASSERT_TRUE(server.WaitForLine("ready"));
  // Stopped only after it reported ready, so its socket is already listening and connects still
  // succeed.
  server.Kill(SIGSTOP);
  for (const Timeouts& c : kTimeouts) {
    reports.Clear();
    environment.Set("IPC2_CONNECT_TIMEOUT_MS", c.connect);
    if (c.call != nullptr) environment.Set("IPC2_CALL_TIMEOUT_MS", c.call);
    EXPECT_EQ(nullptr, Connect()) << c.connect;
    ipc2::ConnectFailure failure = ipc2::Connector::LastConnectFailure();
    EXPECT_EQ(ipc2::ConnectFailure::Kind::NoAnswer, failure.kind) << c.connect;
    EXPECT_EQ(c.report, failure.reason);
    EXPECT_THAT(reports.FatalMessages(), ::testing::ElementsAre(c.report));
    // Keeps a call timeout from reaching the next row, where null means unset.
    environment.Unset("IPC2_CALL_TIMEOUT_MS");
  }
  server.Kill(SIGCONT);
  // Back to the default wait, so that the resumed server is not held to 300 ms.
  environment.Unset("IPC2_CONNECT_TIMEOUT_MS");
  EXPECT_TRUE(Connect()) << "served again once it runs";
}

TEST_F(Dialing, PeerThatStopsReadingTimesTheWriterOutWhenCallsHaveATimeout) {
  ::mkdir(environment.Folder().c_str(), 0700);
  FakeServer deaf(environment.SocketOf(kName));
  // Sends a valid hello, so Connect succeeds, then keeps the socket without reading, so its buffer
  // fills up.
  deaf.AnswerWith(kServerHello, true);
  environment.Set("IPC2_CALL_TIMEOUT_MS", "300");
  auto connection = Connect();
  ASSERT_TRUE(connection);
  // Far more than the socket holds: the write blocks, and must not block for ever.
  PeerCall large(0, PeerStub::kMirror);
  large.Fill(16 * 1024 * 1024, 1);
  EXPECT_EQ(nullptr, large.Send(*connection));
  // A write that times out ends the whole connection, not just this call, and is reported as
  // fatal.
  EXPECT_FALSE(connection->IsConnected());
  EXPECT_THAT(reports.FatalMessages(),
              ::testing::ElementsAre("The connection with the server DIALTEST (" + environment.SocketOf(kName) +
                                     ") is closed: a frame could not be sent within the call timeout"));
}

// The first call of a connection is the module's handshake, still part of connecting: a server
// that sends its hello and then never answers holds it no longer than the connect timeout, also
// without a call timeout.
TEST_F(Dialing, AServerThatNeverAnswersTheFirstCallIsGivenUpAfterTheConnectTimeout) {
  ::mkdir(environment.Folder().c_str(), 0700);
  FakeServer mute(environment.SocketOf(kName));
  mute.AnswerWith(kServerHello, true);
  environment.Set("IPC2_CONNECT_TIMEOUT_MS", "300");
  auto connection = Connect();
  ASSERT_TRUE(connection);
  // Started after Connect has returned, so the 300 ms are those of the call alone.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(nullptr, PeerCall(0, PeerStub::kPid).Send(*connection));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  // Unlike the blocked write above, an unanswered first call returns null without a fatal report.
  EXPECT_THAT(reports.FatalMessages(), ::testing::IsEmpty());
}

}  // namespace
