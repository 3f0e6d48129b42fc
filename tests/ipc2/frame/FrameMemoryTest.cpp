// The memory that frames in progress cost a server: a payload's storage grows with the bytes
// that arrived, not with the length its header declares, and storage that cannot be had
// closes that one connection. The server runs as a process of its own under an address-space
// limit, as under a memory limit.
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <ipc2/ipc2.h>

#include "PeerCall.h"
#include "PeerProcess.h"
#include "PeerStub.h"
#include "RawClient.h"
#include "TransportEnvironment.h"

namespace ipc2 = zam::proglibs::ipc2;
using namespace std::chrono_literals;
using namespace transport_test;

namespace {

constexpr char kName[] = "MEMORYTEST";
// The header of a request of 64 MiB (the default frame limit), call id 1.
constexpr char kLargeRequestHeader[] = "00 00 00 04 02 01 00 00 00 00 00 00 00";

// Sends count zero bytes; false once the server has closed.
bool SendZeros(RawClient& client, std::size_t count) {
  std::vector<char> zeros(1 << 20);
  while (count > 0) {
    ssize_t sent = ::send(client.Descriptor(), zeros.data(), std::min(count, zeros.size()), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    count -= static_cast<std::size_t>(sent);
  }
  return true;
}

TEST(FrameMemory, DeclaredLengthsCostNothingUntilTheirBytesComeAndNoMemoryClosesOnlyThatConnection) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers reserve more address space than any limit would leave";
#endif
  struct Case {
    const char* label;
    const char* spareMb;  // the server's address space beyond what it uses at start
    int clients;          // each declares a 64 MiB request
    std::size_t sent;     // bytes of it that each sends
    bool closed;          // the server closes those clients, for want of memory
  };
  const Case kCases[] = {
      // 16 x 64 MiB declared: 1 GiB, where the payloads once were allocated in full.
      {"many large headers, little of each", "768", 16, 200 * 1024, false},
      {"one frame larger than the memory left", "48", 1, 48u << 20, true},
  };
  for (const Case& c : kCases) {
    TransportEnvironment environment;
    // One heap arena: each arena of a thread of its own would reserve 64 MiB of address space.
    PeerProcess server({"serve", kName},
                       {std::string("PEER_SPARE_ADDRESS_SPACE_MB=") + c.spareMb, "MALLOC_ARENA_MAX=1"});
    ASSERT_TRUE(server.WaitForLine("ready")) << c.label;
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < c.clients; ++i) {
      auto client = std::make_unique<RawClient>(environment.SocketOf(kName));
      client->Send(kClientHello);
      ASSERT_EQ("01", client->ReadHelloWithoutKey().substr(12, 2)) << c.label << ": the server's hello";
      client->Send(kLargeRequestHeader);
      bool through = SendZeros(*client, c.sent);
      if (!c.closed) {
        EXPECT_TRUE(through) << c.label;
      }
      clients.push_back(std::move(client));
    }
    for (auto& client : clients) {
      if (c.closed) {
        EXPECT_TRUE(client->ClosedByServer(20s)) << c.label;
      } else {
        EXPECT_FALSE(client->ClosedByServer(100ms)) << c.label << ": the frame still comes";
      }
    }
    auto good = std::make_shared<ipc2::Connector>()->ConnectImpl(kName, "", {"accounti"});
    ASSERT_TRUE(good) << c.label << ": the server serves on";
    std::shared_ptr<ipc2::ByteStream> reply = PeerCall(0, PeerStub::kReports).Send(*good);
    ASSERT_TRUE(reply) << c.label;
    std::string reports = PeerCall::ReadText(*reply);
    if (c.closed) {
      EXPECT_THAT(reports, ::testing::HasSubstr("no memory for the rest of a frame of 67108864 bytes")) << c.label;
    } else {
      EXPECT_EQ("", reports) << c.label;
    }
    clients.clear();
    good.reset();
    server.CloseInput();
    EXPECT_EQ(0, server.Wait()) << c.label << ": the server never stopped";
  }
}

}  // namespace
