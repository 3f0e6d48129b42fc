// What one end brings to its TLS connections: the files it refuses, the identities a server
// lets in, and how its session waits for the socket.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "TestAuthority.h"
#include "TlsContext.h"
#include "TlsStreamIo.h"
#include "TransportEnvironment.h"
#include "TransportSettings.h"

namespace ipc2 = zam::proglibs::ipc2;
using transport_test::TestAuthority;
using transport_test::TransportEnvironment;

namespace {

class TlsContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    authority.Issue("server", "/CN=localhost", "IP:127.0.0.1");
    authority.Issue("client", "/CN=printhost1/O=Site");
    settings.tlsCert = authority.Certificate("server");
    settings.tlsKey = authority.Key("server");
    settings.tlsCa = authority.Certificate("ca");
  }
  std::shared_ptr<ipc2::TlsContext> Make(std::string& problem) {
    return ipc2::TlsContext::Make(ipc2::TlsContext::Side::Server, settings, problem);
  }

  TransportEnvironment environment;
  TestAuthority authority{environment.Base() + "/ca", "Test CA"};
  ipc2::TransportSettings settings;
};

TEST_F(TlsContextTest, FilesThatCannotServeAreRefusedWithTheirNameAndNeverAPrompt) {
  // An encrypted key: a library must not ask for its pass phrase on the terminal.
  const std::string locked = environment.Base() + "/locked.key";
  ASSERT_EQ(0, std::system(("openssl pkey -in '" + authority.Key("server") + "' -aes256 -passout pass:secret -out '" +
                            locked + "' 2>/dev/null")
                               .c_str()));
  struct FileCase {
    const char* label;
    std::string ipc2::TransportSettings::*field;
    std::string value;
    std::string problem;  // how it begins
  };
  const std::string missing = environment.Base() + "/missing.pem";
  const FileCase kFiles[] = {
      {"no certificate", &ipc2::TransportSettings::tlsCert, "", "TLS needs IPC2_TLS_CERT, which is not set"},
      {"no key", &ipc2::TransportSettings::tlsKey, "", "TLS needs IPC2_TLS_KEY, which is not set"},
      {"no authority", &ipc2::TransportSettings::tlsCa, "", "TLS needs IPC2_TLS_CA, which is not set"},
      {"certificate missing", &ipc2::TransportSettings::tlsCert, missing,
       "IPC2_TLS_CERT=" + missing + " cannot be used: "},
      {"another certificate's key", &ipc2::TransportSettings::tlsKey, authority.Key("client"),
       "IPC2_TLS_KEY=" + authority.Key("client") + " cannot be used: key values mismatch"},
      {"encrypted key", &ipc2::TransportSettings::tlsKey, locked, "IPC2_TLS_KEY=" + locked + " cannot be used: "},
      {"authority missing", &ipc2::TransportSettings::tlsCa, missing, "IPC2_TLS_CA=" + missing + " cannot be used: "},
  };
  for (const FileCase& c : kFiles) {
    ipc2::TransportSettings saved = settings;
    settings.*c.field = c.value;
    std::string problem;
    EXPECT_EQ(nullptr, Make(problem)) << c.label;
    EXPECT_EQ(0u, problem.rfind(c.problem, 0)) << c.label << ": " << problem;
    EXPECT_EQ(std::string::npos, problem.find("secret")) << c.label;
    settings = saved;
  }
  std::string problem;
  EXPECT_NE(nullptr, Make(problem)) << problem;
}

TEST_F(TlsContextTest, TheAllowedListTakesSubjectsAsShownAndFingerprintsInAnyForm) {
  const std::string subject = "O=Site,CN=printhost1";
  const std::string print = authority.Fingerprint("client");  // AB:CD:..., upper case
  std::string bare;
  for (char c : print) {
    if (c != ':') bare += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  std::string other = print;
  other[0] = other[0] == 'A' ? 'B' : 'A';
  struct AllowedCase {
    const char* label;
    std::vector<std::string> allowed;
    bool admitted;
  };
  const AllowedCase kAllowed[] = {
      {"nobody named: the authority decides", {}, true},
      {"its subject", {subject}, true},
      {"its subject among others", {"O=Site,CN=printhost2", subject}, true},
      {"the subject in the other order", {"CN=printhost1,O=Site"}, false},
      {"a part of its subject", {"CN=printhost1"}, false},
      {"its fingerprint", {print}, true},
      {"its fingerprint, lower case without colons", {bare}, true},
      {"another fingerprint", {other}, false},
  };
  for (const AllowedCase& c : kAllowed) {
    settings.tlsAllowed = c.allowed;
    std::string problem;
    std::shared_ptr<ipc2::TlsContext> context = Make(problem);
    ASSERT_NE(nullptr, context) << problem;
    EXPECT_EQ(c.admitted, context->Allows(subject, print)) << c.label;
  }
}

// An entry that no certificate can match (a user name, the subject as openssl prints it by
// default) once was taken and then refused every client; the server is not made at all now.
TEST_F(TlsContextTest, AnAllowedEntryNoCertificateCanMatchIsRefusedByName) {
  const std::string print = authority.Fingerprint("client");
  const std::vector<std::string> kGood = {
      "CN=printhost1,O=Site",
      "O=Site,CN=printhost1",
      print,
      "ab" + std::string(62, '0'),
      "CN=print\\,host\\+1\\;\\\"\\<\\>\\\\,O=Site",
      "CN=Jos\\C3\\A9,O=Site",
      "CN=a=b,O=Site",
      "CN=printhost1+OU=Spool,O=Site",
      "emailAddress=ops@site.example,CN=printhost1",
      "2.5.4.3=#0c0a7072696e74686f737431",
      "CN=",
  };
  for (const std::string& entry : kGood) {
    settings.tlsAllowed = {entry};
    std::string problem;
    EXPECT_NE(nullptr, Make(problem)) << entry << ": " << problem;
  }
  const std::vector<std::string> kBad = {
      "alice",
      print.substr(0, 47),
      print + ":00",
      std::string(63, '0') + "g",
      "CN = printhost1, O = Site",
      "subject=CN=printhost1,O=Site",
      "cn=printhost1,O=Site",
      "CN=printhost1,",
      "CN=printhost1,,O=Site",
      "=printhost1",
      "CN=print\"host1\"",
      "CN=<printhost1>",
      "CN=printhost1\\",
      "CN=print\\host1",
      "CN=#0c0",
      "CN=#zz",
      "CN=#0c01x",
      "2.5..3=x",
      ".2.5=x",
  };
  for (const std::string& entry : kBad) {
    settings.tlsAllowed = {"CN=printhost2,O=Site", entry};
    std::string problem;
    EXPECT_EQ(nullptr, Make(problem)) << entry;
    EXPECT_EQ("IPC2_TLS_ALLOWED names '" + entry +
                  "', which is neither a certificate subject in RFC 2253 form (CN=printhost1,O=Site) nor a SHA-256 "
                  "fingerprint (64 hexadecimal digits)",
              problem);
  }
  // A client's context never reads the list.
  settings.tlsAllowed = {"alice"};
  std::string problem;
  EXPECT_NE(nullptr, ipc2::TlsContext::Make(ipc2::TlsContext::Side::Client, settings, problem)) << problem;
}

// A session that has looked at half a record waits for the socket: its reader, told that
// nothing is readable, sleeps until the rest comes or the time is up, rather than being told at
// once, again and again, that the session has bytes (which made a reader with a deadline poll
// without sleeping until the frame timeout).
TEST_F(TlsContextTest, HalfARecordWaitsForTheSocketAndTheRestOfItIsRead) {
  authority.Issue("caller", "/CN=caller");
  ipc2::TransportSettings callerSettings = settings;
  callerSettings.tlsCert = authority.Certificate("caller");
  callerSettings.tlsKey = authority.Key("caller");
  std::string problem;
  std::shared_ptr<ipc2::TlsContext> serverContext = Make(problem);
  std::shared_ptr<ipc2::TlsContext> callerContext =
      ipc2::TlsContext::Make(ipc2::TlsContext::Side::Client, callerSettings, problem);
  ASSERT_TRUE(serverContext && callerContext) << problem;
  int sockets[2] = {-1, -1};
  ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets));
  ipc2::TlsStreamIo server(sockets[0], serverContext, "");
  ipc2::TlsStreamIo caller(sockets[1], callerContext, "127.0.0.1");
  const auto deadline = ipc2::TlsStreamIo::Clock::now() + std::chrono::seconds(10);
  std::string serverProblem;
  std::thread handshake([&] {
    bool timedOut = false;
    serverProblem = server.Handshake(deadline, timedOut);
  });
  bool timedOut = false;
  EXPECT_EQ("", caller.Handshake(deadline, timedOut));
  handshake.join();
  ASSERT_EQ("", serverProblem);

  // A record of five bytes from the server, taken off the caller's socket before the caller
  // sees it, then given to it in two halves.
  const unsigned char hello[] = {'h', 'e', 'l', 'l', 'o'};
  iovec part{const_cast<unsigned char*>(hello), sizeof hello};
  ASSERT_EQ(5, server.Send(&part, 1, true));
  std::vector<unsigned char> record(256);
  ssize_t got = ::recv(sockets[1], record.data(), record.size(), 0);
  ASSERT_GT(got, 10);
  record.resize(static_cast<std::size_t>(got));
  const std::size_t half = record.size() / 2;
  ASSERT_EQ(static_cast<ssize_t>(half), ::send(sockets[0], record.data(), half, 0));
  unsigned char into[64];
  EXPECT_EQ(-1, caller.Receive(into, sizeof into, false));
  EXPECT_EQ(EAGAIN, errno);
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(0, caller.Await(true, 300)) << "half a record is nothing to read yet";
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(250));

  ASSERT_EQ(static_cast<ssize_t>(record.size() - half),
            ::send(sockets[0], record.data() + half, record.size() - half, 0));
  EXPECT_EQ(1, caller.Await(true, 5000));
  ASSERT_EQ(5, caller.Receive(into, sizeof into, false));
  EXPECT_EQ("hello", std::string(reinterpret_cast<char*>(into), 5));
  ::close(sockets[0]);
  ::close(sockets[1]);
}

}  // namespace
