#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <regex>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <ipc2/ipc2.h>
#include <ipc2/CallMonitorClient.h>

#include "Eventually.h"
#include "Hex.h"
#include "PeerProcess.h"
#include "RawClient.h"
#include "RecordingConnector.h"
#include "ReportCapture.h"
#include "TestAuthority.h"
#include "ThreadWaits.h"
#include "TransportEnvironment.h"

namespace ipc2 = zam::proglibs::ipc2;
using namespace std::chrono_literals;
using namespace transport_test;
using testing_support::ReportCapture;
using Clock = std::chrono::steady_clock;
using ::testing::HasSubstr;

namespace {

constexpr char kName[] = "TLSTEST";
constexpr char kClientSubject[] = "O=Site,CN=printhost1";

// A server of this process that listens on the loopback address over TLS (a port of the
// system's choice), one authority for it and its clients, and a second authority nobody trusts.
// Certificates: server (for 127.0.0.1 only, though its subject names localhost), client (let
// in), outsider (of the same authority, not let in), expired (let in by name, out of date),
// stranger (the client's subject, from the other authority).
class TlsServer : public ::testing::Test {
 protected:
  static constexpr int kFrameTimeoutMs = 1000;

  void SetUp() override {
    authority.Issue("server", "/CN=localhost", "IP:127.0.0.1");
    authority.Issue("client", "/CN=printhost1/O=Site");
    authority.Issue("outsider", "/CN=printhost9/O=Site");
    authority.Issue("expired", "/CN=printhost1/O=Site", "", true);
    other.Issue("stranger", "/CN=printhost1/O=Site");
    environment.Set("IPC2_LISTEN", "tls://127.0.0.1:0");
    environment.Set("IPC2_TLS_CA", authority.Certificate("ca"));
    environment.Set("IPC2_TLS_ALLOWED", std::string(kClientSubject) + "; " + std::string(64, '0'));
    environment.Set("IPC2_FRAME_TIMEOUT_MS", std::to_string(kFrameTimeoutMs));
    Register();
    UseCertificate("client");
  }

  // Registers the server with its certificate and the settings of the moment, and notes the
  // port it was given.
  void Register() {
    UseCertificate("server");
    server->UnregisterServerImpl();
    server->Register(kName);
    ASSERT_EQ(1u, server->TlsAddresses().size());
    address = server->TlsAddresses()[0];
    port = std::stoi(address.substr(address.rfind(':') + 1));
  }

  // This process's certificate for what it does next, one of authority's or other's.
  void UseCertificate(const std::string& name, const TestAuthority* issuer = nullptr) {
    const TestAuthority& from = issuer != nullptr ? *issuer : authority;
    environment.Set("IPC2_TLS_CERT", from.Certificate(name));
    environment.Set("IPC2_TLS_KEY", from.Key(name));
  }
  std::shared_ptr<ipc2::ConnectionHandler> Connect(const std::string& to = "") {
    return std::make_shared<ipc2::Connector>()->ConnectImpl(kName, to.empty() ? address : to, {"accounti"});
  }
  // The reports that name what, once the server has made as many as expected (or 10 s passed).
  std::vector<std::string> ReportsWith(const std::string& what, std::size_t expected = 1) {
    std::vector<std::string> found;
    for (auto deadline = Clock::now() + 10s; Clock::now() < deadline; std::this_thread::sleep_for(10ms)) {
      found.clear();
      for (const std::string& message : reports.FatalMessages()) {
        if (message.find(what) != std::string::npos) found.push_back(message);
      }
      if (found.size() >= expected) break;
    }
    return found;
  }
  void ExpectStillServed() {
    UseCertificate("client");
    auto connection = Connect();
    ASSERT_TRUE(connection) << "a client that is let in is still served";
    std::shared_ptr<ipc2::ByteStream> reply = PeerCall(0, PeerStub::kCallerSubject).Send(*connection);
    ASSERT_TRUE(reply);
    EXPECT_EQ(kClientSubject, PeerCall::ReadText(*reply));
  }

  TransportEnvironment environment;
  ReportCapture reports;
  TestAuthority authority{environment.Base() + "/ca", "Test CA"};
  TestAuthority other{environment.Base() + "/other", "Other CA"};
  TestServer server;
  std::string address;
  int port = 0;
};

// RawTlsClient: a TLS client of OpenSSL's own, for what the runtime's client would never do:
// show no certificate, or send frames written by hand. Its socket blocks, with a receive
// timeout, so that every read is bounded.
class RawTlsClient {
 public:
  // certificate and key empty: it shows none.
  RawTlsClient(int port, const std::string& authority, const std::string& certificate = "",
               const std::string& key = "")
      : raw_(port), context_(SSL_CTX_new(TLS_client_method())) {
    if (!raw_.Connected() || context_ == nullptr) return;
    SSL_CTX_load_verify_locations(context_, authority.c_str(), nullptr);
    if (!certificate.empty()) {
      SSL_CTX_use_certificate_file(context_, certificate.c_str(), SSL_FILETYPE_PEM);
      SSL_CTX_use_PrivateKey_file(context_, key.c_str(), SSL_FILETYPE_PEM);
    }
    timeval limit{10, 0};
    ::setsockopt(raw_.Descriptor(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ssl_ = SSL_new(context_);
    SSL_set_fd(ssl_, raw_.Descriptor());
    // In TLS 1.3 the client's side of the handshake ends before the server has judged it.
    up_ = SSL_connect(ssl_) == 1;
  }
  ~RawTlsClient() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (context_ != nullptr) SSL_CTX_free(context_);
  }
  RawTlsClient(const RawTlsClient&) = delete;
  RawTlsClient& operator=(const RawTlsClient&) = delete;

  bool Up() const { return up_; }
  void Send(const std::vector<unsigned char>& bytes) {
    if (up_) SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
  }
  // The next frame, header and payload; shorter when none comes whole, and then failure says
  // OpenSSL's reason.
  std::vector<unsigned char> ReadFrame() {
    std::vector<unsigned char> frame = Read(RawClient::kHeaderSize);
    if (frame.size() < RawClient::kHeaderSize) return frame;
    std::uint32_t length = frame[0] | frame[1] << 8 | frame[2] << 16 | static_cast<std::uint32_t>(frame[3]) << 24;
    std::vector<unsigned char> payload = Read(length);
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
  }
  const std::string& Failure() const { return failure_; }

 private:
  std::vector<unsigned char> Read(std::size_t count) {
    std::vector<unsigned char> bytes(count);
    std::size_t got = 0;
    while (up_ && got < count) {
      int n = SSL_read(ssl_, bytes.data() + got, static_cast<int>(count - got));
      if (n <= 0) {
        const char* reason = ERR_reason_error_string(ERR_get_error());
        failure_ = reason != nullptr ? reason : "closed";
        ERR_clear_error();
        break;
      }
      got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    return bytes;
  }

  RawClient raw_;
  SSL_CTX* context_ = nullptr;
  SSL* ssl_ = nullptr;
  bool up_ = false;
  std::string failure_;
};

// The text of a frame's payload.
std::string PayloadOf(const std::vector<unsigned char>& frame) {
  if (frame.size() < RawClient::kHeaderSize) return "";
  return std::string(frame.begin() + RawClient::kHeaderSize, frame.end());
}

// The runtime's client end shows a certificate the server does not let in, or finds the
// server's certificate wrong: one report on each side, and the reason on the client.
struct RefusedCase {
  const char* label;
  const char* certificate;
  bool fromOther;      // the certificate is the other authority's
  bool trustsOther;    // the client takes the other authority for the server's
  const char* host;    // the client dials this host instead of 127.0.0.1
  const char* client;  // in the client's failure reason
  const char* server;  // in the server's report; empty: the server reports nothing
};

const RefusedCase kRefused[] = {
    {"another authority", "stranger", true, false, nullptr, "tlsv1 alert unknown ca",
     "certificate is refused: unable to get local issuer certificate"},
    {"expired", "expired", false, false, nullptr, "sslv3 alert certificate expired",
     "certificate is refused: certificate has expired"},
    {"identity not allowed", "outsider", false, false, nullptr,
     "refused the connection: the identity O=Site,CN=printhost9 may not connect to this server",
     "its certificate O=Site,CN=printhost9 (SHA-256 "},
    {"server of another authority", "client", false, true, nullptr,
     "certificate is refused: self-signed certificate in certificate chain", "tlsv1 alert unknown ca"},
    {"server's certificate for another host", "client", false, false, "localhost",
     "certificate is refused: hostname mismatch", "sslv3 alert bad certificate"},
};

TEST_F(TlsServer, ClientsWithoutAProperCertificateAreRefusedWithOneReportAndTheirReason) {
  for (const RefusedCase& c : kRefused) {
    reports.Clear();
    UseCertificate(c.certificate, c.fromOther ? &other : nullptr);
    environment.Set("IPC2_TLS_CA", c.trustsOther ? other.Certificate("ca") : authority.Certificate("ca"));
    std::string to = c.host != nullptr ? std::string("tls://") + c.host + ":" + std::to_string(port) : address;
    EXPECT_FALSE(Connect(to)) << c.label;
    ipc2::ConnectFailure failure = ipc2::Connector::LastConnectFailure();
    EXPECT_EQ(ipc2::ConnectFailure::Kind::Refused, failure.kind) << c.label;
    EXPECT_THAT(failure.reason, HasSubstr(c.client)) << c.label;
    EXPECT_THAT(ReportsWith("The connection with the client 127.0.0.1:"), ::testing::SizeIs(1)) << c.label;
    EXPECT_THAT(ReportsWith(c.server), ::testing::SizeIs(1))
        << c.label << ": " << ::testing::PrintToString(reports.FatalMessages());
    environment.Set("IPC2_TLS_CA", authority.Certificate("ca"));
  }
  EXPECT_EQ(0u, server->state->LiveSessions());
  ExpectStillServed();
}

TEST_F(TlsServer, AClientLetInByTheFingerprintOfItsCertificateIsServed) {
  const std::string fingerprint = authority.Fingerprint("outsider");
  ASSERT_EQ(95u, fingerprint.size()) << fingerprint;
  environment.Set("IPC2_TLS_ALLOWED", fingerprint);
  Register();
  UseCertificate("outsider");
  auto connection = Connect(address);
  ASSERT_TRUE(connection);
  std::shared_ptr<ipc2::ByteStream> reply = PeerCall(0, PeerStub::kCallerSubject).Send(*connection);
  ASSERT_TRUE(reply);
  EXPECT_EQ("O=Site,CN=printhost9", PeerCall::ReadText(*reply));
  UseCertificate("client");
  EXPECT_FALSE(Connect(server->TlsAddresses()[0])) << "a subject the list does not name";
}

// A client that shows no certificate at all: its handshake ends in the server's alert, which is
// what it reads instead of the server's hello.
TEST_F(TlsServer, AClientWithoutACertificateReadsTheServersAlert) {
  RawTlsClient bare(port, authority.Certificate("ca"));
  ASSERT_TRUE(bare.Up());
  bare.Send(testing_support::BytesOf(kClientHello));
  EXPECT_THAT(bare.ReadFrame(), ::testing::IsEmpty());
  EXPECT_EQ("tlsv13 alert certificate required", bare.Failure());
  EXPECT_THAT(ReportsWith("peer did not return a certificate"), ::testing::SizeIs(1));
  ExpectStillServed();
}

// The key of a connection's hello lets further sockets of the same client join it as lanes;
// a socket of another identity that knows the key is still refused.
TEST_F(TlsServer, OnlyASocketOfTheSameCertificateJoinsAConnection) {
  environment.Set("IPC2_TLS_ALLOWED", std::string(kClientSubject) + ";O=Site,CN=printhost9");
  Register();
  const std::string ca = authority.Certificate("ca");
  RawTlsClient first(port, ca, authority.Certificate("client"), authority.Key("client"));
  ASSERT_TRUE(first.Up());
  first.Send(testing_support::BytesOf(kClientHello));
  std::vector<unsigned char> hello = first.ReadFrame();
  ASSERT_GT(hello.size(), RawClient::kHeaderSize + 16) << first.Failure();
  ASSERT_EQ(1, hello[4]) << "a hello";
  // A join: a frame of kind 5 whose payload is the key, the hello's last 16 bytes.
  std::vector<unsigned char> join = testing_support::BytesOf("10 00 00 00 05 00 00 00 00 00 00 00 00");
  join.insert(join.end(), hello.end() - 16, hello.end());

  RawTlsClient stranger(port, ca, authority.Certificate("outsider"), authority.Key("outsider"));
  ASSERT_TRUE(stranger.Up());
  stranger.Send(join);
  std::vector<unsigned char> refused = stranger.ReadFrame();
  ASSERT_GT(refused.size(), RawClient::kHeaderSize) << stranger.Failure();
  EXPECT_EQ(4, refused[4]) << "an error frame";
  EXPECT_EQ("it asks to join a connection of another process", PayloadOf(refused));
  EXPECT_THAT(ReportsWith("it asks to join a connection of another process"), ::testing::SizeIs(1));

  RawTlsClient lane(port, ca, authority.Certificate("client"), authority.Key("client"));
  ASSERT_TRUE(lane.Up());
  lane.Send(join);
  std::vector<unsigned char> welcome = lane.ReadFrame();
  ASSERT_GT(welcome.size(), RawClient::kHeaderSize) << lane.Failure();
  EXPECT_EQ(1, welcome[4]) << "the same client's socket is a lane of its connection: " << PayloadOf(welcome);
}

TEST_F(TlsServer, APlainClientOnTheTlsPortIsToldInThePlainProtocol) {
  RawClient raw(port);
  ASSERT_TRUE(raw.Connected());
  raw.Send(kClientHello);
  const std::string text = "this port takes TLS connections only";
  std::vector<unsigned char> frame = raw.ReadFrame();
  ASSERT_EQ(RawClient::kHeaderSize + text.size(), frame.size());
  EXPECT_EQ(4, frame[4]) << "an error frame";
  EXPECT_EQ(text, std::string(frame.begin() + RawClient::kHeaderSize, frame.end()));
  EXPECT_TRUE(raw.ClosedByServer());
  EXPECT_THAT(ReportsWith("it sent plain text to a port that takes TLS connections only"), ::testing::SizeIs(1));
  ExpectStillServed();
}

// A client that stalls before or inside its handshake holds the server no longer than the
// frame timeout, and nobody waits behind it meanwhile.
TEST_F(TlsServer, AStalledHandshakeCostsTheServerNoMoreThanTheFrameTimeout) {
  struct Stall {
    const char* label;
    const char* sent;  // hex
    const char* report;
  };
  const Stall kStalls[] = {
      {"silent", "", "it began no TLS handshake within 1000 ms"},
      {"half a record", "16 03 01 02 00 01 00 01 fc 03 03", "it did not finish its TLS handshake within 1000 ms"},
  };
  for (const Stall& c : kStalls) {
    reports.Clear();
    RawClient raw(port);
    ASSERT_TRUE(raw.Connected()) << c.label;
    raw.Send(c.sent);
    Clock::time_point start = Clock::now();
    ExpectStillServed();
    EXPECT_TRUE(raw.ClosedByServer(20s)) << c.label;
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(kFrameTimeoutMs) - 100ms) << c.label;
    EXPECT_THAT(ReportsWith(c.report), ::testing::SizeIs(1)) << c.label;
  }
}

// The past fault: after the first byte of a handshake (22) the greeting looked at the socket,
// found it readable and slept 1 ms, in a loop, until the second byte or the deadline; 200 such
// peers kept 2.5 cores busy. Its thread now sleeps in poll while the peer is silent: it is not
// woken at all until the deadline.
TEST_F(TlsServer, AHandshakeStalledAfterItsFirstByteSleepsInPollUntilItsDeadline) {
  const std::vector<pid_t> before = testing_support::Threads();
  RawClient raw(port);
  ASSERT_TRUE(raw.Connected());
  raw.Send("16");
  pid_t greeting = 0;
  ASSERT_TRUE(examples_testing::Eventually([&] {
    for (pid_t tid : testing_support::Threads()) {
      if (std::find(before.begin(), before.end(), tid) != before.end()) continue;
      if (testing_support::InSystemCall(tid, {SYS_poll, SYS_ppoll})) greeting = tid;
    }
    return greeting != 0;
  })) << "no new thread waits in poll";
  const long switches = testing_support::VoluntarySwitches(greeting);
  EXPECT_TRUE(testing_support::NeverSeen([&] { return testing_support::VoluntarySwitches(greeting) != switches; }))
      << "the greeting woke while the peer was silent";
  EXPECT_TRUE(raw.ClosedByServer(20s));
  EXPECT_THAT(ReportsWith("it began no TLS handshake within 1000 ms"), ::testing::SizeIs(1));
  ExpectStillServed();
}

// The frame limits are the local socket's: half a frame after the hellos holds the server's
// reader no longer than the frame timeout.
TEST_F(TlsServer, HalfAFrameOverTlsClosesTheConnectionAfterTheFrameTimeout) {
  RawTlsClient half(port, authority.Certificate("ca"), authority.Certificate("client"), authority.Key("client"));
  ASSERT_TRUE(half.Up());
  half.Send(testing_support::BytesOf(kClientHello));
  std::vector<unsigned char> hello = half.ReadFrame();
  ASSERT_GT(hello.size(), RawClient::kHeaderSize) << half.Failure();
  ASSERT_EQ(1, hello[4]);
  // A request of 100 bytes, of which 10 come.
  half.Send(testing_support::BytesOf("64 00 00 00 02 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"));
  Clock::time_point sent = Clock::now();
  EXPECT_THAT(half.ReadFrame(), ::testing::IsEmpty()) << "the server closes";
  EXPECT_GE(Clock::now() - sent, std::chrono::milliseconds(kFrameTimeoutMs) - 100ms);
  EXPECT_LT(Clock::now() - sent, 8s) << "closed by the server, not given up by this reader";
  EXPECT_THAT(ReportsWith("a frame stayed incomplete for more than 1000 ms (IPC2_FRAME_TIMEOUT_MS)"),
              ::testing::SizeIs(1));
  ExpectStillServed();
}

TEST_F(TlsServer, AClientKilledInACallbackEndsTheServersCallAndReleasesItsObjects) {
  PeerProcess other({"callback", address, kName});
  ASSERT_TRUE(other.WaitForLine("block")) << "the server's call back is blocked in the client";
  EXPECT_EQ(1, server->state->LiveSessions());
  other.Kill(SIGKILL);
  ASSERT_TRUE(server->state->WaitForEvent("nested-lost", 1, 10s));
  ASSERT_TRUE(server->WaitForDisconnects(1));
  EXPECT_EQ(0, server->state->LiveSessions()) << "the dead client's objects are released";
  EXPECT_THAT(reports.FatalMessages(), ::testing::IsEmpty());
  ExpectStillServed();
}

// The connection quota counts a TLS client by its certificate: the same identity from several
// connections, not the same address.
TEST_F(TlsServer, AnIdentityPastTheConnectionQuotaIsRefusedAndAnotherIdentityIsNot) {
  environment.Set("IPC2_CONNECTIONS_PER_USER", "2");
  environment.Set("IPC2_TLS_ALLOWED", std::string(kClientSubject) + ";O=Site,CN=printhost9");
  Register();
  UseCertificate("client");
  auto first = Connect(address);
  auto second = Connect(address);
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_FALSE(Connect(address)) << "a third connection of the same identity";
  ipc2::ConnectFailure failure = ipc2::Connector::LastConnectFailure();
  EXPECT_EQ(ipc2::ConnectFailure::Kind::Refused, failure.kind);
  EXPECT_THAT(failure.reason, HasSubstr("the identity O=Site,CN=printhost1 has too many connections to this server"));
  EXPECT_THAT(ReportsWith("IPC2_CONNECTIONS_PER_USER"), ::testing::SizeIs(1));
  UseCertificate("outsider");
  EXPECT_TRUE(Connect(address)) << "another identity from the same address";
  first.reset();
  UseCertificate("client");
  std::shared_ptr<ipc2::ConnectionHandler> again;
  for (auto deadline = Clock::now() + 10s; !again && Clock::now() < deadline; std::this_thread::sleep_for(20ms)) {
    again = Connect(address);
  }
  EXPECT_TRUE(again) << "a place is free again once a connection ended";
}

// What the server's call monitor sends for request, until it closes (stats) or, for a monitor,
// until until holds for what came so far; each read bounded, ten seconds in all.
template <typename Until>
std::string FromMonitor(const std::string& request, Until until) {
  std::string problem;
  const int fd = ipc2::CallMonitorClient::Open(kName, request, problem);
  EXPECT_GE(fd, 0) << problem;
  if (fd < 0) return "";
  timeval limit{0, 200 * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string text;
  for (auto deadline = Clock::now() + 10s; Clock::now() < deadline && !until(text);) {
    char chunk[4096];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
    if (n > 0) text.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// The server's figures, as stats json sends them.
std::string Stats() {
  return FromMonitor("stats json", [](const std::string&) { return false; });
}
bool Watched() { return Stats().find("\"monitors\":1,") != std::string::npos; }

// The calls of every method in a stats answer, summed; and its connections, "now/all".
struct TapFigures {
  long calls = 0;
  std::string connections;
};
TapFigures FiguresOf(const std::string& stats) {
  TapFigures figures;
  const std::regex calls("\"calls\":([0-9]+)");
  for (auto it = std::sregex_iterator(stats.begin(), stats.end(), calls); it != std::sregex_iterator(); ++it) {
    figures.calls += std::stol((*it)[1]);
  }
  std::smatch connections;
  if (std::regex_search(stats, connections, std::regex("\"connections\":\\{\"now\":([0-9]+),\"all\":([0-9]+)\\}"))) {
    figures.connections = connections[1].str() + "/" + connections[2].str();
  }
  return figures;
}

// Every connection reaches the server's call tap, whichever way it came in: a TLS client adds
// to the figures what a local client adds, and a monitor sees it connect and call by its
// certificate's subject. (The TLS way in was once a copy of the local one that left the tap out:
// its calls were served, and never counted nor shown.)
TEST_F(TlsServer, ATlsClientIsCountedAndShownToAMonitorByItsSubject) {
  const TapFigures before = FiguresOf(Stats());
  EXPECT_EQ("0/0", before.connections);
  // By the socket's path: by its name alone, a server of this process is reached in process.
  auto local = Connect(environment.SocketOf(kName));
  ASSERT_TRUE(local);
  ASSERT_TRUE(PeerCall(0, PeerStub::kCallerSubject).Send(*local));
  const TapFigures afterLocal = FiguresOf(Stats());
  EXPECT_EQ("1/1", afterLocal.connections);
  ASSERT_GT(afterLocal.calls, before.calls);

  const std::string subject = std::string("\"subject\":\"") + kClientSubject + "\"";
  const std::regex connect("\"kind\":\"connect\"[^\n]*" + subject);
  const std::regex call("\"kind\":\"call\",\"direction\":\"in\"[^\n]*" + subject);
  std::shared_ptr<ipc2::ConnectionHandler> remote;
  const std::string events = FromMonitor("monitor json", [&](const std::string& text) {
    // The remote client connects once the monitor watches.
    if (!remote && Watched()) {
      remote = Connect();
      if (!remote) return true;
      std::shared_ptr<ipc2::ByteStream> reply = PeerCall(0, PeerStub::kCallerSubject).Send(*remote);
      EXPECT_TRUE(reply && PeerCall::ReadText(*reply) == kClientSubject);
    }
    return std::regex_search(text, connect) && std::regex_search(text, call);
  });
  ASSERT_TRUE(remote);
  EXPECT_TRUE(std::regex_search(events, connect)) << events;
  EXPECT_TRUE(std::regex_search(events, call)) << events;
  const TapFigures afterRemote = FiguresOf(Stats());
  EXPECT_EQ("2/2", afterRemote.connections);
  EXPECT_EQ(afterLocal.calls - before.calls, afterRemote.calls - afterLocal.calls)
      << "the TLS client's calls are counted as the local client's are";
}

// The quota of sockets that sent nothing yet is one quota at every door: a silent socket holds
// the only place, and the next one from the same user (a local user, or a host before its
// handshake, which has no user here: uid -1) is closed at once, reported with its door's
// reason, counted by the tap and shown to a monitor.
TEST_F(TlsServer, ASocketPastTheGreetingQuotaIsRefusedAndCountedAtEitherDoor) {
  environment.Set("IPC2_CONNECTIONS_PER_USER", "1");
  Register();
  struct Door {
    const char* label;
    bool tls;
    std::string report;
    std::string event;  // of the monitor's refused line, from the peer on
  };
  const std::string self = "\"uid\":" + std::to_string(::geteuid()) + ",\"pid\":" + std::to_string(::getpid());
  const std::string refused = ",\"connection\":0,\"lane\":0,\"outcome\":\"refused\",\"error\":";
  const Door kDoors[] = {
      {"local", false, "that user already has 1 sockets that sent no hello yet",
       self + refused + "\"too many sockets of the user sent no hello yet\"}"},
      {"tls", true, "that host already has 1 connections that did not finish their TLS handshake",
       "\"uid\":-1,\"pid\":0" + refused + "\"the host 127.0.0.1 has too many connections that did not finish their "
                                          "TLS handshake\"}"},
  };
  auto greetings = [] {
    const std::string stats = Stats();
    std::smatch found;
    return std::regex_search(stats, found, std::regex("\"greetings\":([0-9]+)")) ? std::stol(found[1]) : -1L;
  };
  for (const Door& door : kDoors) {
    // The previous row's monitor may still be counted: the next row's dials wait for its own.
    ASSERT_TRUE(examples_testing::Eventually([] { return Stats().find("\"monitors\":0,") != std::string::npos; }))
        << door.label;
    reports.Clear();
    const long before = greetings();
    auto dial = [&] {
      return door.tls ? std::make_unique<RawClient>(port) : std::make_unique<RawClient>(environment.SocketOf(kName));
    };
    std::unique_ptr<RawClient> silent;
    std::unique_ptr<RawClient> next;
    const std::string events = FromMonitor("monitor json", [&](const std::string& text) {
      if (!silent && Watched()) {
        silent = dial();
        next = dial();
      }
      return text.find("\"kind\":\"refused\"") != std::string::npos;
    });
    ASSERT_TRUE(silent && silent->Connected() && next->Connected()) << door.label;
    EXPECT_TRUE(next->ClosedByServer(std::chrono::milliseconds(kFrameTimeoutMs / 2))) << door.label;
    EXPECT_THAT(ReportsWith(door.report), ::testing::SizeIs(1)) << door.label;
    EXPECT_EQ(before + 1, greetings()) << door.label;
    EXPECT_THAT(events, HasSubstr(door.event)) << door.label;
  }
}

TEST_F(TlsServer, NoPortIsOpenedWithoutTheServersCertificate) {
  environment.Unset("IPC2_TLS_KEY");
  server->UnregisterServerImpl();
  server->Register(kName);
  EXPECT_EQ("The server TLSTEST is not registered: TLS needs IPC2_TLS_KEY, which is not set",
            ipc2::Connector::RegistrationProblem(kName));
  EXPECT_TRUE(server->TlsAddresses().empty());
}

TEST_F(TlsServer, AnAllowedEntryNoCertificateCanMatchStopsTheRegistration) {
  environment.Set("IPC2_TLS_ALLOWED", std::string(kClientSubject) + ";alice");
  server->UnregisterServerImpl();
  server->Register(kName);
  EXPECT_EQ("The server TLSTEST is not registered: IPC2_TLS_ALLOWED names 'alice', which is neither a certificate "
            "subject in RFC 2253 form (CN=printhost1,O=Site) nor a SHA-256 fingerprint (64 hexadecimal digits)",
            ipc2::Connector::RegistrationProblem(kName));
  EXPECT_TRUE(server->TlsAddresses().empty());
}

}  // namespace
