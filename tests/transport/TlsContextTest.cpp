// What one end brings to its TLS connections: the files it refuses, and the identities a server
// lets in.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "TestAuthority.h"
#include "TlsContext.h"
#include "TransportEnvironment.h"
#include "TransportSettings.h"

namespace ipc2 = zam::proglibs::ipc2;
using transport_test::TestAuthority;
using transport_test::TransportEnvironment;

namespace {

// Starts each test from settings that work for a server, so that a test changes just the part it
// is about.
class TlsContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    authority.Issue("server", "/CN=localhost", "IP:127.0.0.1");
    // The subject is given here with CN first, while the allowed list writes it the other way
    // round, as O=Site,CN=printhost1.
    authority.Issue("client", "/CN=printhost1/O=Site");
    settings.tlsCert = authority.Certificate("server");
    settings.tlsKey = authority.Key("server");
    settings.tlsCa = authority.Certificate("ca");
  }
  std::shared_ptr<ipc2::TlsContext> Make(std::string& problem) {
    return ipc2::TlsContext::Make(ipc2::TlsContext::Side::Server, settings, problem);
  }

  // The order of these members matters: the authority's folder is built from the environment's
  // base path, so the environment must be constructed first.
  TransportEnvironment environment;
  TestAuthority authority{environment.Base() + "/ca", "Test CA"};
  ipc2::TransportSettings settings;
};

TEST_F(TlsContextTest, FilesThatCannotServeAreRefusedWithTheirNameAndNeverAPrompt) {
  // An encrypted key: a library must not ask for its pass phrase on the terminal.
  const std::string locked = environment.Base() + "/locked.key";
  // This is the server's own key, so it matches the certificate and its encryption is the only
  // thing wrong with it.
  ASSERT_EQ(0, std::system(("openssl pkey -in '" + authority.Key("server") + "' -aes256 -passout pass:secret -out '" +
                            locked + "' 2>/dev/null")
                               .c_str()));
  struct FileCase {
    const char* label;
    // A pointer to the member, so that one loop can spoil a different setting in each row.
    std::string ipc2::TransportSettings::*field;
    std::string value;
    std::string problem;  // how it begins
  };
  const std::string missing = environment.Base() + "/missing.pem";
  // The client's key is sound in itself but belongs to another certificate, which shows that the
  // pair is checked and not just each file.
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
    // The spoiled field is put back after each row; otherwise a later row could fail for an
    // earlier row's reason.
    ipc2::TransportSettings saved = settings;
    settings.*c.field = c.value;
    std::string problem;
    EXPECT_EQ(nullptr, Make(problem)) << c.label;
    // Only the beginning is compared, since what follows in some rows is the library's own reason.
    EXPECT_EQ(0u, problem.rfind(c.problem, 0)) << c.label << ": " << problem;
    // The pass phrase of the encrypted key must not turn up in a message.
    EXPECT_EQ(std::string::npos, problem.find("secret")) << c.label;
    settings = saved;
  }
  std::string problem;
  // The restored settings work, so each refusal above came from the one changed field.
  EXPECT_NE(nullptr, Make(problem)) << problem;
}

TEST_F(TlsContextTest, TheAllowedListTakesSubjectsAsShownAndFingerprintsInAnyForm) {
  const std::string subject = "O=Site,CN=printhost1";
  const std::string print = authority.Fingerprint("client");  // AB:CD:..., upper case
  std::string bare;
  for (char c : print) {
    // The 95 characters of the fingerprint become 64 hex digits. The cast to unsigned char is
    // needed because tolower is undefined for negative values.
    if (c != ':') bare += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  std::string other = print;
  // One changed digit keeps the form valid, so the entry is turned down for its value and not for
  // its shape.
  other[0] = other[0] == 'A' ? 'B' : 'A';
  struct AllowedCase {
    const char* label;
    std::vector<std::string> allowed;
    bool admitted;
  };
  // Subjects must match whole and in order. The half fingerprint is cut at a byte border: 16 bytes
  // are 32 digits and 15 colons, which makes 47 characters.
  const AllowedCase kAllowed[] = {
      {"nobody named: the authority decides", {}, true},
      {"its subject", {subject}, true},
      {"its subject among others", {"O=Site,CN=printhost2", subject}, true},
      {"the subject in the other order", {"CN=printhost1,O=Site"}, false},
      {"a part of its subject", {"CN=printhost1"}, false},
      {"its fingerprint", {print}, true},
      {"its fingerprint, lower case without colons", {bare}, true},
      {"another fingerprint", {other}, false},
      {"half its fingerprint", {print.substr(0, 47)}, false},
  };
  for (const AllowedCase& c : kAllowed) {
    settings.tlsAllowed = c.allowed;
    std::string problem;
    // A new context for each row, made after the list was changed in the settings.
    std::shared_ptr<ipc2::TlsContext> context = Make(problem);
    ASSERT_NE(nullptr, context) << problem;
    EXPECT_EQ(c.admitted, context->Allows(subject, print)) << c.label;
  }
}

}  // namespace
