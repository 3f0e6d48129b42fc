/*
 * Drives a server in this same process with frames written out by hand as hex text, and compares
 * the bytes it answers, the connections it closes and the fatal reports it makes. Well-formed
 * exchanges run over one connection, while the broken and the timed-out cases open a new one each
 * and then check that a good client is still served. The report capture is shared by the whole
 * process, so loops over cases clear it before each case. The timeout tests register the server
 * again after changing its environment.
 */
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <ipc2/ipc2.h>

#include "HandWrittenServer.h"
#include "PeerStub.h"
#include "RawClient.h"
#include "RecordingConnector.h"
#include "ReportCapture.h"
#include "TransportEnvironment.h"

namespace ipc2 = zam::proglibs::ipc2;
using namespace std::chrono_literals;
using namespace transport_test;
using testing_support::ReportCapture;

namespace {

// The server is registered and its socket file looked up under this one name, so both sides must
// keep using the same constant.
constexpr char kName[] = "FRAMETEST";

// Lets a test read as many bytes as the expected hex text stands for: the first golden answer
// below is 13 header bytes and 3 of payload, so 16.
std::size_t ByteCount(const std::string& hex) { return testing_support::BytesOf(hex).size(); }

// A server of this process, reached by hand-written bytes; its reports are this test's.
class HandWrittenFrames : public HandWrittenServer {
 protected:
  HandWrittenFrames() : HandWrittenServer(kName) {}

  // A raw client past the hellos.
  std::unique_ptr<RawClient> Greeted() {
    auto raw = std::make_unique<RawClient>(environment.SocketOf(kName));
    raw->Send(kClientHello);
    // An EXPECT, because gtest's ASSERT macros cannot be used in a function that returns a value.
    // After a wrong hello the test goes on with this client but is already marked as failed.
    EXPECT_EQ(kServerHello, raw->ReadHelloWithoutKey());
    return raw;
  }
};

TEST_F(HandWrittenFrames, HellosAndCallsHaveTheirGoldenBytes) {
  struct Exchange {
    const char* name;
    const char* sent;
    const char* answer;
  };
  // In the first case the request declares 12 payload bytes, of which the last three come back as
  // the reply's whole payload. In the last case two requests go out in one send and only the
  // second is answered: a reply to call id 0 would arrive first and fail the comparison.
  const Exchange kExchanges[] = {
      {"a reply carries the request's call id",
       "0c 00 00 00 02 2a 00 00 00 00 00 00 00  00 00 00 00 00 0c 00 00 00 61 62 63",
       "03 00 00 00 03 2a 00 00 00 00 00 00 00 61 62 63"},
      {"a failure is an error frame with its text",
       "0f 00 00 00 02 2b 00 00 00 00 00 00 00  00 00 00 00 00 07 00 00 00 02 00 00 00 6e 6f",
       "02 00 00 00 04 2b 00 00 00 00 00 00 00 6e 6f"},
      {"the chain of a call this end does not know is served as any request",
       "0c 00 00 00 02 2c 00 00 00 63 00 00 00  00 00 00 00 00 0c 00 00 00 78 79 7a",
       "03 00 00 00 03 2c 00 00 00 00 00 00 00 78 79 7a"},
      {"call id 0 wants no reply",
       "0a 00 00 00 02 00 00 00 00 00 00 00 00  00 00 00 00 00 0c 00 00 00 21 "
       "0c 00 00 00 02 2d 00 00 00 00 00 00 00  00 00 00 00 00 0c 00 00 00 61 62 63",
       "03 00 00 00 03 2d 00 00 00 00 00 00 00 61 62 63"},
  };
  // All cases share this connection, so a surplus byte in one answer would shift the next one and
  // show up there.
  auto raw = Greeted();
  for (const Exchange& c : kExchanges) {
    raw->Send(c.sent);
    EXPECT_EQ(c.answer, raw->Read(ByteCount(c.answer))) << c.name;
  }
  // The failed call goes back to its caller as an error frame and must not also be a fatal report
  // of the server.
  EXPECT_THAT(reports.FatalMessages(), ::testing::IsEmpty());
}

TEST_F(HandWrittenFrames, FramesInPiecesAreJoined) {
  auto raw = std::make_unique<RawClient>(environment.SocketOf(kName));
  // The hello goes in pieces too, so joining is tested both before and after the connection is
  // greeted.
  raw->SendInPieces(kClientHello);
  EXPECT_EQ(kServerHello, raw->ReadHelloWithoutKey());
  raw->SendInPieces("0c 00 00 00 02 07 00 00 00 00 00 00 00  00 00 00 00 00 0c 00 00 00 61 62 63");
  EXPECT_EQ("03 00 00 00 03 07 00 00 00 00 00 00 00 61 62 63", raw->Read(16));
}

// A peer that sends a byte at a time, each its own arrival: its lane is looked at less often than
// once a byte, and the frame is still joined whole and served.
TEST_F(HandWrittenFrames, FramesTrickledAByteAtATimeAreJoined) {
  auto raw = std::make_unique<RawClient>(environment.SocketOf(kName));
  raw->Send(kClientHello);
  EXPECT_EQ(kServerHello, raw->ReadHelloWithoutKey());
  // The frame is 25 bytes, 13 of header and 12 of payload, so at 300 microseconds a byte it takes
  // about 7.5 ms to come.
  raw->SendSlowly("0c 00 00 00 02 07 00 00 00 00 00 00 00  00 00 00 00 00 0c 00 00 00 61 62 63",
                  std::chrono::microseconds(300));
  EXPECT_EQ("03 00 00 00 03 07 00 00 00 00 00 00 00 61 62 63", raw->Read(16));
}

TEST_F(HandWrittenFrames, BrokenFramesCloseOnlyTheirConnectionWithAReport) {
  struct Broken {
    const char* name;
    std::string sent;
    bool thenEnd;  // the client stops writing after the bytes
    const char* problem;
  };
  // The first case declares 64 x 1024 x 1024 + 1 = 67108865 bytes, one over the limit, and sends
  // the header alone: the refusal must not wait for a payload. The cut-off payload declares 10
  // bytes and sends 3.
  const Broken kBroken[] = {
      {"longer than the limit", "01 00 00 04 02 01 00 00 00 00 00 00 00", false,
       "a frame of 67108865 bytes exceeds the limit of 67108864 bytes"},
      {"an unknown kind", "00 00 00 00 09 01 00 00 00 00 00 00 00", false, "a frame of the unknown kind 9 arrived"},
      {"kind zero", "00 00 00 00 00 01 00 00 00 00 00 00 00", false, "a frame of the unknown kind 0 arrived"},
      {"a second hello", kClientHello, false, "a hello arrived in the middle of the connection"},
      {"the payload cut off", "0a 00 00 00 02 01 00 00 00 00 00 00 00 00 00 00", true,
       "the peer closed the connection in the middle of a frame"},
      {"the header cut off", "0a 00 00", true, "the peer closed the connection in the middle of a frame"},
  };
  int closed = 0;
  for (const Broken& c : kBroken) {
    // The matcher below wants exactly one report, so those of the case before must be gone.
    reports.Clear();
    auto raw = Greeted();
    raw->Send(c.sent);
    // Without the end of the stream a cut-off frame is merely unfinished, and the server would go
    // on waiting for the rest.
    if (c.thenEnd) raw->EndWrites();
    EXPECT_TRUE(raw->ClosedByServer()) << c.name;
    // The same server stays registered through the loop, so the count waited for keeps growing: 1
    // for the first case, 6 for the last.
    ASSERT_TRUE(server->WaitForDisconnects(++closed)) << c.name;
    EXPECT_THAT(reports.FatalMessages(), ::testing::ElementsAre(Closed(c.problem))) << c.name;
    ExpectGoodClientServed();
  }
}

TEST_F(HandWrittenFrames, BrokenHellosAreRefusedWithAReport) {
  struct Broken {
    const char* name;
    const char* sent;
    const char* problem;
  };
  // The module beyond the hello shows how the numbers in a report come about: the hello is 17
  // bytes long and ends right after a name length of 2147483647, so the name is asked for at
  // offset 17 with 0 bytes left.
  const Broken kBroken[] = {
      {"a request first", "09 00 00 00 02 01 00 00 00 00 00 00 00  00 00 00 00 00 09 00 00 00",
       "it does not speak this protocol: the first frame is not a hello"},
      {"another magic", "0d 00 00 00 01 00 00 00 00 00 00 00 00  49 50 43 33 01 00 00 00 00 00 00 00 00",
       "it does not speak this protocol: the hello does not start with IPC2"},
      {"another version", "0d 00 00 00 01 00 00 00 00 00 00 00 00  49 50 43 32 02 00 00 00 00 00 00 00 00",
       "it does not speak this protocol: the hello is of version 2, this end speaks 1"},
      {"too many modules", "0d 00 00 00 01 00 00 00 00 00 00 00 00  49 50 43 32 01 00 00 00 00 2c 01 00 00",
       "it does not speak this protocol: the hello names 300 modules"},
      {"a module beyond the hello",
       "11 00 00 00 01 00 00 00 00 00 00 00 00  49 50 43 32 01 00 00 00 00 01 00 00 00 ff ff ff 7f",
       "it does not speak this protocol: message too short: 2147483647 bytes asked at offset 17, 0 left"},
      {"bytes after its end", "0f 00 00 00 01 00 00 00 00 00 00 00 00  49 50 43 32 01 00 00 00 00 00 00 00 00 ff ff",
       "it does not speak this protocol: the hello has 2 bytes after its end"},
      {"a shared ring of no size", "0e 00 00 00 01 00 00 00 00 00 00 00 00  49 50 43 32 01 00 00 00 00 00 00 00 00 00",
       "it does not speak this protocol: the hello offers a shared ring of no size"},
      {"a module the server does not carry",
       "18 00 00 00 01 00 00 00 00 00 00 00 00  49 50 43 32 01 00 00 00 00 01 00 00 00 07 00 00 00 "
       "75 6e 6b 6e 6f 77 6e",
       "it asks for the module unknown, which this server does not carry"},
      {"another checksum", "10 00 00 00 01 00 00 00 00 00 00 00 00  49 50 43 32 01 03 00 00 00 42 41 44 00 00 00 00",
       "it has the protocol checksum BAD, this server C0FFEE"},
      // A first frame within the frame limit but larger than a hello may be: refused from its
      // header, before any buffer is made for it.
      {"a hello one byte over its own limit", "01 00 01 00 01 00 00 00 00 00 00 00 00",
       "a frame of 65537 bytes exceeds the limit of 65536 bytes"},
      {"a join of the frame limit", "00 00 00 04 05 00 00 00 00 00 00 00 00",
       "a frame of 67108864 bytes exceeds the limit of 65536 bytes"},
  };
  for (const Broken& c : kBroken) {
    reports.Clear();
    // Not a greeted client, since here the first frame itself is what is wrong.
    RawClient raw(environment.SocketOf(kName));
    raw.Send(c.sent);
    EXPECT_TRUE(raw.ClosedByServer()) << c.name;
    // The report comes from the connection's own thread; closing comes after it.
    EXPECT_THAT(reports.FatalMessages(), ::testing::ElementsAre(Closed(c.problem))) << c.name;
    ExpectGoodClientServed();
  }
  // No waiting is needed: each refused connection was already seen to close in the loop.
  EXPECT_EQ(nullptr, server->Client(1, 0ms)) << "no refused client reached the connector";
}

TEST_F(HandWrittenFrames, ClientWithoutAHelloIsClosedAfterTheConnectTimeout) {
  // The fixture's server is already listening, so it is taken down and registered anew with the
  // variable set in between.
  server->UnregisterServerImpl();
  environment.Set("IPC2_CONNECT_TIMEOUT_MS", "300");
  server->Register(kName);
  RawClient raw(environment.SocketOf(kName));
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(raw.ClosedByServer());
  // Only a lower bound: it tells a timeout from a refusal at once, and a slow machine may take
  // longer.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_THAT(reports.FatalMessages(), ::testing::ElementsAre(Closed("it sent no hello within 300 ms")));
  ExpectGoodClientServed();
}

TEST_F(HandWrittenFrames, FramesLeftIncompleteAreClosedAfterTheFrameTimeout) {
  server->UnregisterServerImpl();
  environment.Set("IPC2_FRAME_TIMEOUT_MS", "300");
  server->Register(kName);
  struct Incomplete {
    const char* name;
    const char* sent;
    bool trickle;  // one byte every 50 ms: each arrives, the whole takes too long
  };
  // The slow case needs 25 x 50 ms = 1250 ms for its frame. No gap comes near 300 ms, so it is
  // closed only if the time runs over the whole frame instead of starting again with each byte.
  const Incomplete kIncomplete[] = {
      {"half a header", "0c 00 00 00 02 07", false},
      {"a header and half its payload", "0c 00 00 00 02 07 00 00 00 00 00 00 00  00 00 00 00 00", false},
      {"bytes that come too slowly",
       "0c 00 00 00 02 07 00 00 00 00 00 00 00  00 00 00 00 00 0c 00 00 00 61 62 63", true},
  };
  int closed = 0;
  for (const Incomplete& c : kIncomplete) {
    reports.Clear();
    auto raw = Greeted();
    // Taken before the first byte goes out, so the server's time for the frame cannot have begun
    // earlier and the lower bound below holds.
    auto start = std::chrono::steady_clock::now();
    if (c.trickle) {
      for (unsigned char byte : testing_support::BytesOf(c.sent)) {
        // Send takes hex text, so each byte is turned back into its two digits.
        raw->Send(testing_support::HexOf(&byte, 1));
        std::this_thread::sleep_for(50ms);
      }
    } else {
      raw->Send(c.sent);
    }
    EXPECT_TRUE(raw->ClosedByServer()) << c.name;
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms) << c.name;
    ASSERT_TRUE(server->WaitForDisconnects(++closed)) << c.name;
    EXPECT_THAT(reports.FatalMessages(),
                ::testing::ElementsAre(Closed("a frame stayed incomplete for more than 300 ms (IPC2_FRAME_TIMEOUT_MS)")))
        << c.name;
    ExpectGoodClientServed();
  }
  // Each frame has its own time: frames that each come whole in time are served, however long
  // the connection lasts.
  auto raw = Greeted();
  // Four frames of 150 ms each keep the connection busy for at least 600 ms, twice the timeout,
  // while each frame stays incomplete for only about half of it.
  for (int i = 0; i < 4; ++i) {
    // The cut falls after 20 of the 25 bytes, inside the payload, so the header is already
    // complete when the pause begins.
    raw->Send("0c 00 00 00 02 07 00 00 00 00 00 00 00  00 00 00 00 00 0c 00");
    std::this_thread::sleep_for(150ms);
    raw->Send("00 00 61 62 63");
    // Reading the reply before the next round makes sure this frame was finished, so the next one
    // starts with a time of its own.
    EXPECT_EQ("03 00 00 00 03 07 00 00 00 00 00 00 00 61 62 63", raw->Read(16)) << "frame " << i;
  }
}

}  // namespace
