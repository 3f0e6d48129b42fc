// Lanes in shared memory between processes: when the ends agree on them, what each end's
// memory looks like, and a client that writes by hand what the runtime never would, into the
// hello, the memory it passes and the rings themselves.
#include <dirent.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <ipc2/ipc2.h>

#include "HandWrittenServer.h"
#include "PeerCall.h"
#include "PeerProcess.h"
#include "PeerStub.h"
#include "RawClient.h"
#include "RecordingConnector.h"
#include "ReportCapture.h"
#include "TransportEnvironment.h"

namespace ipc2 = zam::proglibs::ipc2;
using namespace std::chrono_literals;
using namespace transport_test;
using testing_support::BytesOf;
using testing_support::HexOf;
using testing_support::ReportCapture;

namespace {

constexpr char kName[] = "SHMTEST";
constexpr std::size_t kPage = 4096;

// The sizes of the lane memory that process pid has mapped.
std::vector<std::size_t> LaneMappings(pid_t pid) {
  std::vector<std::size_t> sizes;
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  for (std::string line; std::getline(maps, line);) {
    if (line.find("ipc2-lane") == std::string::npos) continue;
    std::size_t dash = line.find('-');
    sizes.push_back(std::stoull(line.substr(dash + 1), nullptr, 16) - std::stoull(line.substr(0, dash), nullptr, 16));
  }
  return sizes;
}

// Polls until condition holds, ten seconds at most.
template <typename Condition>
bool Eventually(Condition condition) {
  for (auto deadline = std::chrono::steady_clock::now() + 10s; !condition();) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A lone call keeps to the first lane while that is in shared memory; calls that overlap open a
// calling lane. Two calls that meet on the server overlap: of two that start at once at most one
// finds the other in flight, and that one opens the lane. Until this process has one more lane
// mapped; false when none came.
bool OpenCallingLane(ipc2::ConnectionHandler& connection) {
  const std::size_t before = LaneMappings(::getpid()).size();
  return Eventually([&] {
    std::thread other([&connection] { PeerCall(0, PeerStub::kRendezvous).Int(2).Send(connection); });
    PeerCall(0, PeerStub::kRendezvous).Int(2).Send(connection);
    other.join();
    return LaneMappings(::getpid()).size() > before;
  });
}

class SharedMemoryLanes : public ::testing::Test {
 protected:
  TransportEnvironment environment;
  ReportCapture reports;
  std::shared_ptr<ipc2::Connector> client = std::make_shared<ipc2::Connector>();
};

TEST_F(SharedMemoryLanes, ALaneMovesIntoSharedMemoryOnlyWhenBothEndsOfferIt) {
  const struct {
    const char* name;
    const char* serverShm;
    const char* serverRing;
    const char* clientShm;
    const char* clientRing;
    std::size_t mapped;  // each lane's memory, 0: the lanes stay on their sockets
  } kCases[] = {
      {"both offer it", "auto", "65536", "auto", "65536", kPage + 2 * 65536},
      {"the server does not", "off", "65536", "auto", "65536", 0},
      {"the client does not", "auto", "65536", "off", "65536", 0},
      {"the server's ring is the smaller", "auto", "8192", "auto", "65536", kPage + 2 * 8192},
      {"the client's ring is the smaller", "auto", "1048576", "auto", "16384", kPage + 2 * 16384},
  };
  for (const auto& c : kCases) {
    environment.Set("IPC2_SHM", c.clientShm);
    environment.Set("IPC2_SHM_RING", c.clientRing);
    PeerProcess server({"serve", kName},
                       {std::string("IPC2_SHM=") + c.serverShm, std::string("IPC2_SHM_RING=") + c.serverRing});
    ASSERT_TRUE(server.WaitForLine("ready")) << c.name;
    auto connection = client->ConnectImpl(kName, "", {"accounti"});
    ASSERT_TRUE(connection) << c.name;
    // The first call keeps to the first lane; on sockets the second opens a lane of its own,
    // in shared memory calls that overlap do.
    for (int i = 0; i < 2; ++i) {
      std::shared_ptr<ipc2::ByteStream> reply = PeerCall(0, PeerStub::kPid).Send(*connection);
      ASSERT_TRUE(reply) << c.name;
      EXPECT_EQ(server.Pid(), PeerCall::ReadInt(*reply)) << c.name;
    }
    if (c.mapped != 0) {
      EXPECT_EQ(std::vector<std::size_t>{c.mapped}, LaneMappings(::getpid())) << c.name << ": calls one at a time";
      EXPECT_TRUE(OpenCallingLane(*connection)) << c.name;
    }
    std::vector<std::size_t> expected = c.mapped == 0 ? std::vector<std::size_t>{}
                                                      : std::vector<std::size_t>{c.mapped, c.mapped};
    EXPECT_EQ(expected, LaneMappings(::getpid())) << c.name;
    EXPECT_EQ(expected, LaneMappings(server.Pid())) << c.name;
    connection.reset();
    EXPECT_TRUE(Eventually([&] { return LaneMappings(::getpid()).empty(); })) << c.name << ": memory given back";
    EXPECT_TRUE(Eventually([&] { return LaneMappings(server.Pid()).empty(); })) << c.name << ": on both ends";
    server.CloseInput();
    EXPECT_EQ(0, server.Wait()) << c.name;
  }
  EXPECT_THAT(reports.FatalMessages(), ::testing::IsEmpty());
}

// The threads of process pid now.
std::size_t ThreadsOf(pid_t pid) {
  std::size_t count = 0;
  if (DIR* folder = ::opendir(("/proc/" + std::to_string(pid) + "/task").c_str())) {
    while (const dirent* entry = ::readdir(folder)) count += entry->d_name[0] != '.' ? 1 : 0;
    ::closedir(folder);
  }
  return count;
}

// The past cost: every lane in shared memory had serving threads of its own on both ends, which
// spun on its ring and then slept on its futex words, so that each idle client cost the server
// four threads. A lane at rest is now the reactor's, its news served by the process's pool.
TEST_F(SharedMemoryLanes, LanesAtRestCostNoThreadOfTheirOwnOnEitherEnd) {
  constexpr std::size_t kClients = 40;
  PeerProcess server({"serve", kName}, {});
  ASSERT_TRUE(server.WaitForLine("ready"));
  std::vector<decltype(client->ConnectImpl(kName, "", {"accounti"}))> connections;
  auto connect = [&] {
    connections.push_back(client->ConnectImpl(kName, "", {"accounti"}));
    ASSERT_TRUE(connections.back());
    std::shared_ptr<ipc2::ByteStream> reply = PeerCall(0, PeerStub::kPid).Send(*connections.back());
    ASSERT_TRUE(reply);
    EXPECT_EQ(server.Pid(), PeerCall::ReadInt(*reply));
    EXPECT_TRUE(OpenCallingLane(*connections.back()));
  };
  connect();
  const std::size_t serverBefore = ThreadsOf(server.Pid());
  const std::size_t clientBefore = ThreadsOf(::getpid());
  for (std::size_t i = 1; i < kClients; ++i) ASSERT_NO_FATAL_FAILURE(connect());
  EXPECT_EQ(2 * kClients, LaneMappings(server.Pid()).size()) << "every lane in shared memory";
  // The pool's threads are bounded, whatever the number of lanes.
  EXPECT_LT(ThreadsOf(server.Pid()), serverBefore + kClients / 2) << serverBefore << " threads before";
  EXPECT_LT(ThreadsOf(::getpid()), clientBefore + kClients / 2) << clientBefore << " threads before";
  // At rest, and served again.
  std::this_thread::sleep_for(50ms);
  for (auto& connection : connections) {
    std::shared_ptr<ipc2::ByteStream> reply = PeerCall(0, PeerStub::kPid).Send(*connection);
    ASSERT_TRUE(reply);
    EXPECT_EQ(server.Pid(), PeerCall::ReadInt(*reply));
  }
  connections.clear();
  server.CloseInput();
  EXPECT_EQ(0, server.Wait());
  EXPECT_THAT(reports.FatalMessages(), ::testing::IsEmpty());
}

// Lane memory made by hand, as a client would make it: sealed (or not) as seals say.
int LaneMemory(std::size_t size, int seals) {
  int fd = ::memfd_create("ipc2-lane", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) return -1;
  if (seals != 0 && ::fcntl(fd, F_ADD_SEALS, seals) != 0) return -1;
  return fd;
}

constexpr int kSealed = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;
constexpr std::size_t kRing = 4096;                 // offered in the hello below
constexpr std::size_t kLaneSize = kPage + 2 * kRing;

// The client's hello of RawClient.h, ending in the shared ring byte 0c: a ring of 4096 bytes.
constexpr char kOfferingHello[] =
    "1a 00 00 00 01 00 00 00 00 00 00 00 00 "
    "49 50 43 32 01 00 00 00 00 01 00 00 00 08 00 00 00 61 63 63 6f 75 6e 74 69 0c";
constexpr char kMemoryFrame[] = "00 00 00 00 07 00 00 00 00 00 00 00 00";
// A mirror request and its answer.
constexpr char kRequest[] = "0c 00 00 00 02 2a 00 00 00 00 00 00 00  00 00 00 00 00 0c 00 00 00 61 62 63";
constexpr char kAnswer[] = "03 00 00 00 03 2a 00 00 00 00 00 00 00 61 62 63";

// Sends hex on socket, with fd attached when it is not -1.
bool SendWith(int socket, const std::string& hex, int fd) { return SendWithDescriptor(socket, BytesOf(hex), fd); }

// The byte a producer sends on the lane's socket to wake a consumer that armed its ring.
constexpr unsigned char kWakeByte = 0x57;

// The client's view of a lane's memory: it writes ring 0 and reads ring 1, beside socket.
class LaneMemoryView {
 public:
  LaneMemoryView(int fd, int socket)
      : socket_(socket),
        base_(static_cast<unsigned char*>(::mmap(nullptr, kLaneSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0))) {}
  ~LaneMemoryView() {
    if (base_ != MAP_FAILED) ::munmap(base_, kLaneSize);
  }
  bool Mapped() const { return base_ != MAP_FAILED; }

  // Puts bytes into ring 0 at the client's head and publishes it.
  void Write(const std::string& hex) {
    std::vector<unsigned char> bytes = BytesOf(hex);
    for (unsigned char byte : bytes) base_[kPage + (head_++ % kRing)] = byte;
    SetHead(head_);
  }
  // The client's head of ring 0 as the server will read it, then the server woken: through the
  // socket when it armed the ring (its word at 160), else on the futex words.
  void SetHead(std::uint64_t head) {
    __atomic_store_n(reinterpret_cast<std::uint64_t*>(base_), head, __ATOMIC_SEQ_CST);
    if (__atomic_exchange_n(reinterpret_cast<std::uint32_t*>(base_ + 160), 0u, __ATOMIC_SEQ_CST) != 0) {
      EXPECT_EQ(1, ::send(socket_, &kWakeByte, 1, MSG_NOSIGNAL));
      ++wakeBytes_;
    }
    // The data signal (the reader's) and the watchers' signals.
    for (std::size_t word : {128, 148, 156}) {
      auto* signal = reinterpret_cast<std::uint32_t*>(base_ + word);
      __atomic_fetch_add(signal, 1, __ATOMIC_SEQ_CST);
      ::syscall(SYS_futex, signal, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
    }
  }
  std::uint64_t Head() const { return head_; }
  // The wake bytes sent so far.
  int WakeBytes() const { return wakeBytes_; }
  // What the server wrote into ring 1 once it has count bytes, as hex.
  std::string Read(std::size_t count) {
    if (!Eventually([&] { return Written() >= tail_ + count; })) return "";
    return Take(count);
  }
  // The same, looking again at once rather than every few milliseconds, as a client that waits
  // for its answer does.
  std::string ReadAtOnce(std::size_t count) {
    for (auto deadline = std::chrono::steady_clock::now() + 10s; Written() < tail_ + count;) {
      if (std::chrono::steady_clock::now() > deadline) return "";
      std::this_thread::yield();
    }
    return Take(count);
  }

 private:
  std::uint64_t Written() const {
    return __atomic_load_n(reinterpret_cast<const std::uint64_t*>(base_ + 256), __ATOMIC_ACQUIRE);
  }
  std::string Take(std::size_t count) {
    std::vector<unsigned char> bytes;
    for (std::size_t i = 0; i < count; ++i) bytes.push_back(base_[kPage + kRing + (tail_++ % kRing)]);
    __atomic_store_n(reinterpret_cast<std::uint64_t*>(base_ + 256 + 64), tail_, __ATOMIC_SEQ_CST);
    return HexOf(bytes);
  }

  const int socket_;
  unsigned char* const base_;
  std::uint64_t head_ = 0;
  std::uint64_t tail_ = 0;
  int wakeBytes_ = 0;
};

// A server of this process, and clients that write their lanes by hand.
class HandWrittenLanes : public HandWrittenServer {
 protected:
  HandWrittenLanes() : HandWrittenServer(kName) {}

  // A raw client whose hello offered a ring of 4096 bytes, which the server's hello accepts.
  std::unique_ptr<RawClient> Offered() {
    auto raw = std::make_unique<RawClient>(environment.SocketOf(kName));
    raw->Send(kOfferingHello);
    std::vector<unsigned char> hello = raw->ReadFrame();
    EXPECT_EQ(BytesOf(kServerHello).size() + 16 + 1, hello.size()) << "the server's hello, a key and the ring byte";
    EXPECT_EQ(0x0c, hello.empty() ? 0 : hello.back()) << "a ring of 4096 bytes is accepted";
    return raw;
  }
  // raw's lane, moved into memory of the right size and seals, and one call answered through it.
  std::unique_ptr<LaneMemoryView> ServedLane(RawClient& raw, const char* name) {
    int fd = LaneMemory(kLaneSize, kSealed);
    auto lane = std::make_unique<LaneMemoryView>(fd, raw.Descriptor());
    EXPECT_TRUE(SendWith(raw.Descriptor(), kMemoryFrame, fd)) << name;
    ::close(fd);
    lane->Write(kRequest);
    EXPECT_EQ(kAnswer, lane->Read(BytesOf(kAnswer).size())) << name;
    return lane;
  }
};

TEST_F(HandWrittenLanes, RequestsAndRepliesCrossTheRingsAsTheyCrossTheSocket) {
  auto raw = Offered();
  int fd = LaneMemory(kLaneSize, kSealed);
  LaneMemoryView lane(fd, raw->Descriptor());
  ASSERT_TRUE(lane.Mapped());
  ASSERT_TRUE(SendWith(raw->Descriptor(), kMemoryFrame, fd));
  ::close(fd);
  for (int i = 0; i < 3; ++i) {
    lane.Write(kRequest);
    EXPECT_EQ(kAnswer, lane.Read(BytesOf(kAnswer).size())) << "call " << i;
  }
  EXPECT_EQ("", raw->Read(1, 100ms)) << "nothing more on the socket";
  EXPECT_THAT(reports.FatalMessages(), ::testing::IsEmpty());
}

TEST_F(HandWrittenLanes, HostileIndicesInTheRingCloseOnlyTheirConnectionWithAReport) {
  const struct {
    const char* name;
    std::uint64_t head;  // after one good call; from the client's own head
    bool behind;
  } kCases[] = {
      {"a head a ring and one ahead", kRing + 1, false},
      {"a head far ahead", 1ull << 40, false},
      {"a head that went back", 1, true},
  };
  int closed = 0;
  for (const auto& c : kCases) {
    reports.Clear();
    auto raw = Offered();
    std::unique_ptr<LaneMemoryView> lane = ServedLane(*raw, c.name);
    lane->SetHead(c.behind ? lane->Head() - c.head : lane->Head() + c.head);
    EXPECT_TRUE(raw->ClosedByServer()) << c.name;
    ASSERT_TRUE(server->WaitForDisconnects(++closed)) << c.name;
    EXPECT_THAT(reports.FatalMessages(),
                ::testing::ElementsAre(Closed("the peer's index of a shared-memory ring is out of range")))
        << c.name;
    ExpectGoodClientServed();
  }
}

// The socket beside the rings carries wakes only: a client may send more of them than the server
// armed for (they cost it a look per few dozen), but any other byte closes its connection.
TEST_F(HandWrittenLanes, BytesOnTheSocketOtherThanWakesCloseOnlyTheirConnectionWithAReport) {
  std::string manyWakes;
  for (int i = 0; i < 200; ++i) manyWakes += "57 ";
  const struct {
    const char* name;
    std::string bytes;  // hex, on the socket after one good call
    bool closes;
  } kCases[] = {
      {"wakes by the hundred", manyWakes, false},
      {"wakes and then another byte", "57 57 78", true},
  };
  int closed = 0;
  for (const auto& c : kCases) {
    reports.Clear();
    auto raw = Offered();
    std::unique_ptr<LaneMemoryView> lane = ServedLane(*raw, c.name);
    raw->Send(c.bytes);
    if (c.closes) {
      EXPECT_TRUE(raw->ClosedByServer()) << c.name;
      ASSERT_TRUE(server->WaitForDisconnects(++closed)) << c.name;
      EXPECT_THAT(reports.FatalMessages(),
                  ::testing::ElementsAre(Closed("the peer wrote on the socket of a shared-memory lane")))
          << c.name;
    } else {
      lane->Write(kRequest);
      EXPECT_EQ(kAnswer, lane->Read(BytesOf(kAnswer).size())) << c.name << ": served on";
      EXPECT_THAT(reports.FatalMessages(), ::testing::IsEmpty()) << c.name;
    }
    ExpectGoodClientServed();
  }
}

TEST_F(HandWrittenLanes, MemoryThatIsNotWhatWasAgreedIsRefusedWithAReport) {
  const struct {
    const char* name;
    const char* frame;
    int fd;
    const char* problem;
  } kCases[] = {
      {"memory free to shrink", kMemoryFrame, LaneMemory(kLaneSize, 0),
       "the memory it passed for a shared-memory lane is not sealed against shrinking and growing"},
      {"memory of another size", kMemoryFrame, LaneMemory(kLaneSize + kPage, kSealed),
       "the memory it passed for a shared-memory lane has 16384 bytes, not the 12288 agreed on"},
      {"a request where the memory was due", kRequest, -1, "it sent a frame of kind 2 where the shared memory was due"},
  };
  for (const auto& c : kCases) {
    reports.Clear();
    auto raw = Offered();
    ASSERT_TRUE(SendWith(raw->Descriptor(), c.frame, c.fd)) << c.name;
    if (c.fd >= 0) ::close(c.fd);
    EXPECT_TRUE(raw->ClosedByServer()) << c.name;
    EXPECT_TRUE(Eventually([&] { return reports.FatalMessages().size() == 1; })) << c.name;
    EXPECT_THAT(reports.FatalMessages(), ::testing::ElementsAre(Closed(c.problem))) << c.name;
    ExpectGoodClientServed();
  }
}

// The same server, its serving threads never spinning, so that only a park can find the next
// request on the ring.
class UnspunLanes : public HandWrittenLanes {
 protected:
  void SetUp() override {
    environment.Set("IPC2_SPIN_US", "0");
    HandWrittenLanes::SetUp();
  }
};

// The past cost: a serving thread that could not spin for the next request gave its lane back to
// the reactor after each answer, so that every request of a peer that paced them cost it a wake
// byte, the reactor's wake and a hand-off to a serving thread. The thread now parks on the lane
// a little, and a request that comes meanwhile needs only the futex wake that every publish
// makes; once the park runs out the lane is the reactor's again, and a wake byte wakes it.
TEST_F(UnspunLanes, RequestsThatComeWithinAParkNeedNoWakeByteAndALaneAtRestIsTheReactors) {
  constexpr int kCalls = 40;
  auto raw = Offered();
  std::unique_ptr<LaneMemoryView> lane = ServedLane(*raw, "parked");
  const int first = lane->WakeBytes();
  for (int i = 0; i < kCalls; ++i) {
    lane->Write(kRequest);
    ASSERT_EQ(kAnswer, lane->ReadAtOnce(BytesOf(kAnswer).size())) << "call " << i;
  }
  // A few may miss the park when this thread is put aside for longer than it lasts.
  EXPECT_LE(lane->WakeBytes() - first, kCalls / 4) << "wake bytes for " << kCalls << " calls one after another";
  std::this_thread::sleep_for(100ms);
  const int rested = lane->WakeBytes();
  lane->Write(kRequest);
  EXPECT_EQ(kAnswer, lane->Read(BytesOf(kAnswer).size()));
  EXPECT_EQ(rested + 1, lane->WakeBytes()) << "a lane at rest is woken through its socket";
  EXPECT_THAT(reports.FatalMessages(), ::testing::IsEmpty());
}

// A client that could not make the memory sends the frame without it: the lane stays a socket.
TEST_F(HandWrittenLanes, AMemoryFrameWithoutMemoryKeepsTheLaneOnItsSocket) {
  auto raw = Offered();
  ASSERT_TRUE(SendWith(raw->Descriptor(), kMemoryFrame, -1));
  raw->Send(kRequest);
  EXPECT_EQ(kAnswer, raw->Read(BytesOf(kAnswer).size()));
  EXPECT_THAT(reports.FatalMessages(), ::testing::IsEmpty());
}

}  // namespace
