// The tls:// addresses of IPC2_LISTEN and IPC2_CONNECT, read into a host and a port.
#include <gtest/gtest.h>

#include <string>

#include "TcpEndpoint.h"

namespace ipc2 = zam::proglibs::ipc2;

namespace {

// A row that is refused leaves host and port empty, as they go unchecked there: the test then
// compares the problem text alone.
struct AddressCase {
  const char* text;
  bool read;
  const char* host;
  const char* port;
};

// The ports mark the edges of the range: 0 and 65535 are read, 65536 is not, and 000007411 is
// refused for its form though its value would fit. Brackets are taken off an IPv6 host, while a
// zone such as %eth0 stays in it.
const AddressCase kAddresses[] = {
    {"tls://127.0.0.1:7411", true, "127.0.0.1", "7411"},
    {"tls://acct.example.org:0", true, "acct.example.org", "0"},
    {"tls://[::1]:7411", true, "::1", "7411"},
    {"tls://[fe80::1%eth0]:65535", true, "fe80::1%eth0", "65535"},
    {"tls://127.0.0.1:65536", false, "", ""},
    {"tls://127.0.0.1:", false, "", ""},
    {"tls://127.0.0.1", false, "", ""},
    {"tls://:7411", false, "", ""},
    {"tls://[::1]", false, "", ""},
    {"tls://[::1]7411", false, "", ""},
    {"tls://::1:7411", false, "", ""},  // an IPv6 address needs its brackets
    {"tls://host:74a1", false, "", ""},
    {"tls://host:-1", false, "", ""},
    {"tls://host:000007411", false, "", ""},
    {"tcp://host:7411", false, "", ""},
    {"/run/ipc2/ACCOUNTI", false, "", ""},
    {"", false, "", ""},
};

TEST(TcpEndpoint, ReadsTlsAddressesAndRefusesAnythingElse) {
  for (const AddressCase& c : kAddresses) {
    ipc2::TcpEndpoint endpoint;
    std::string problem;
    EXPECT_EQ(c.read, ipc2::TcpEndpoint::Parse(c.text, endpoint, problem)) << c.text;
    if (c.read) {
      EXPECT_EQ(c.host, endpoint.host) << c.text;
      EXPECT_EQ(c.port, endpoint.port) << c.text;
      EXPECT_EQ("", problem) << c.text;
      // Parse took the brackets off ::1, so Text has to put them back for the address to match.
      EXPECT_EQ(c.text, endpoint.Text()) << "written back as read";
    } else {
      EXPECT_EQ(std::string(c.text) + " is no address of the form tls://HOST:PORT", problem);
    }
  }
}

TEST(TcpEndpoint, APortOfZeroListensOnOneTheSystemChose) {
  ipc2::TcpEndpoint endpoint;
  std::string problem;
  ASSERT_TRUE(ipc2::TcpEndpoint::Parse("tls://127.0.0.1:0", endpoint, problem));
  int fd = endpoint.Listen(problem);
  ASSERT_GE(fd, 0) << problem;
  std::string bound = ipc2::TcpEndpoint::BoundAddress(fd);
  // A search from the end that may start only at position 0 matches nothing but a prefix, so the
  // port is left open here.
  EXPECT_EQ(0u, bound.rfind("tls://127.0.0.1:", 0)) << bound;
  // The address has to name the port that was bound, not the 0 that was asked for.
  EXPECT_NE("tls://127.0.0.1:0", bound);
  ipc2::TcpEndpoint again;
  EXPECT_TRUE(ipc2::TcpEndpoint::Parse(bound, again, problem)) << "the bound address is one a client can dial";
  ::close(fd);
}

}  // namespace
