// The end of a connection beside the releases its peer sends as it exits: a server end of two
// lanes over channels in memory, the test playing the client. A client posts its releases on its
// first lane and then closes every lane; whichever lane the server sees end first, and however
// far its serving threads have come, each release of an object the client holds is served
// before the connection drops its stubs.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "CallEngine.h"
#include "CallTap.h"
#include "Eventually.h"
#include "MemoryFrameChannel.h"
#include "ReportCapture.h"
#include "SocketConnection.h"
#include "ipc2/ByteStream.h"
#include "ipc2/CallDescriber.h"
#include "ipc2/IStub.h"
#include "ipc2/Wire.h"

namespace ipc2 = zam::proglibs::ipc2;
using namespace std::chrono_literals;
using examples_testing::Eventually;
using testing_support::ReportCapture;

namespace {

constexpr char kModule[] = "ENDTEST";
constexpr char kTypeName[] = "Counted";
constexpr int kReleaseMethod = 1;
// Posted requests carry call ids with the top bit, as a client's releases do.
constexpr std::uint32_t kPosted = 0x80000000u;

// Names the module's method 1 a release, as a module's describer does for its own.
class ReleaseDescriber : public ipc2::CallDescriber {
 public:
  bool Name(int methodId, std::string& interfaceName, std::string& method) const override {
    if (methodId != kReleaseMethod) return false;
    interfaceName = kTypeName;
    method = "release";
    return true;
  }
  std::vector<std::string> Arguments(int, const unsigned char*, std::size_t) const override { return {}; }
  std::string Result(int, const unsigned char*, std::size_t) const override { return {}; }
};

// Opens once; the first release of object 0 waits for it, so that the test decides what the
// connection has read, and what has ended, while that release is being served.
class Gate {
 public:
  void Pass() {
    std::unique_lock<std::mutex> lock(lock_);
    entered_ = true;
    changed_.notify_all();
    // A forgotten gate opens by itself after a long while rather than hang the suite.
    changed_.wait_for(lock, 30s, [this] { return open_; });
  }
  bool Entered() {
    std::lock_guard<std::mutex> guard(lock_);
    return entered_;
  }
  void Open() {
    {
      std::lock_guard<std::mutex> guard(lock_);
      open_ = true;
    }
    changed_.notify_all();
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool open_ = false;
};

// An exported object whose only method is its release: it gives the count back through the
// connection, as the module's stubs do, and counts what it took back.
class CountedStub : public ipc2::IStub, public std::enable_shared_from_this<CountedStub> {
 public:
  CountedStub(int objectId, Gate* gate) : objectId_(objectId), gate_(gate) {}

  int GetObjectId() override { return objectId_; }
  void* GetImplementationAddress() override { return this; }
  std::shared_ptr<ipc2::ByteStream> Receive(std::shared_ptr<ipc2::ByteStream> request,
                                            std::shared_ptr<ipc2::ConnectionHandler> connection) override {
    request->Read(1);
    const int method = ipc2::wire::LoadLittleEndian<std::int32_t>(request->Read(4));
    if (method != kReleaseMethod) return nullptr;
    const int count = ipc2::wire::LoadLittleEndian<std::int32_t>(request->Read(4));
    if (gate_ != nullptr) gate_->Pass();
    connection->DecreaseStubReferenceCount(shared_from_this(), count, kTypeName);
    return connection->Allocate(0);
  }
  void IncreaseReferenceCount() override { ++references_; }
  int DecreaseReferenceCount(int count) override {
    taken_ += count;
    return references_ -= count;
  }
  bool IsValid() override { return true; }

  int Taken() const { return taken_.load(); }

 private:
  const int objectId_;
  Gate* const gate_;
  std::atomic<int> references_{1};
  std::atomic<int> taken_{0};
};

std::string ReleaseOf(int objectId, int count) {
  std::string bytes(13, '\0');
  auto* at = reinterpret_cast<unsigned char*>(bytes.data());
  ipc2::wire::StoreLittleEndian<std::int32_t>(at, objectId);
  at[4] = 1;  // the first module of the connection
  ipc2::wire::StoreLittleEndian<std::int32_t>(at + 5, kReleaseMethod);
  ipc2::wire::StoreLittleEndian<std::int32_t>(at + 9, count);
  return bytes;
}

// A server end with lanes 0 and 1, one serving thread each, and the tap of their calls; the
// root stub (object 0, its release gated) and one exported stub (object 1). Start starts the
// lanes: what is posted before is there when their threads first look.
class ConnectionEnd : public ::testing::Test {
 protected:
  using CallTap = ipc2::CallTap;

  void SetUp() override {
    ipc2::CallDescriber::Register(kModule, std::make_shared<ReleaseDescriber>());
    connection_ = std::make_shared<ipc2::SocketConnection>(true, std::vector<std::string>{kModule}, Lane(0),
                                                           std::weak_ptr<ipc2::IReceiver>(), 2, 100);
    root_ = std::make_shared<CountedStub>(0, &gate_);
    connection_->InstallRootStub(root_, root_.get(), kTypeName);
    session_ = std::static_pointer_cast<CountedStub>(connection_->GetOrCreateStub(
        &session_, kTypeName, [](int id) { return std::make_shared<CountedStub>(id, nullptr); }));
    ASSERT_TRUE(connection_->AddLane(Lane(1)));
    for (const std::shared_ptr<ipc2::CallEngine>& lane : lanes_) lane->Attach(connection_, connection_);
  }
  void TearDown() override {
    gate_.Open();
    for (const std::shared_ptr<ipc2::MemoryFrameChannel::FarEnd>& far : far_) far->Close();
    connection_->Close();
    std::weak_ptr<ipc2::SocketConnection> gone = connection_;
    connection_.reset();
    lanes_.clear();
    EXPECT_TRUE(Eventually([&] { return gone.expired(); })) << "a thread of the connection is still running";
    ipc2::CallDescriber::Register(kModule, nullptr);
  }

  void Start() {
    for (const std::shared_ptr<ipc2::CallEngine>& lane : lanes_) ASSERT_TRUE(lane->Start(nullptr));
  }
  void Post(unsigned int lane, std::uint32_t callId, const std::string& payload) {
    far_[lane]->Feed(ipc2::FrameKind::Request, kPosted | callId, 0, payload);
  }
  // The tap's figures of the releases.
  CallTap::MethodFigures Releases() const {
    for (const CallTap::MethodFigures& method : tap_->Stats().methods) {
      if (method.method == kReleaseMethod) return method;
    }
    return CallTap::MethodFigures();
  }
  bool StubsDropped() const { return connection_->StubCount() == 0; }

  ReportCapture reports_;
  Gate gate_;
  std::shared_ptr<CallTap> tap_ = std::make_shared<CallTap>();
  std::vector<std::shared_ptr<ipc2::MemoryFrameChannel::FarEnd>> far_;
  std::vector<std::shared_ptr<ipc2::CallEngine>> lanes_;
  std::shared_ptr<ipc2::SocketConnection> connection_;
  std::shared_ptr<CountedStub> root_;
  std::shared_ptr<CountedStub> session_;

 private:
  std::shared_ptr<ipc2::CallEngine> Lane(unsigned int index) {
    ipc2::CallEngine::Options options;
    options.frameLimit = 4096;
    options.serveThreads = 1;
    options.peer = "the test client";
    options.tap = tap_;
    auto channel = std::make_unique<ipc2::MemoryFrameChannel>(options.frameLimit, ipc2::CallerIdentity{});
    far_.push_back(channel->Far());
    auto lane = std::make_shared<ipc2::CallEngine>(std::move(channel), options);
    lane->TapAs(1, index);
    lanes_.push_back(lane);
    return lane;
  }
};

// How far the server has come when the client's lanes end: the root's release, posted first on
// lane 0, holds that lane's only serving thread meanwhile.
struct EndCase {
  const char* name;
  bool secondRead;  // the session's release read with the root's (queued), or still unread
  bool callingLaneEnds;  // lane 1 ends too, and is seen first; else only lane 0 ends
};

class ReleasesBesideTheEnd : public ConnectionEnd, public ::testing::WithParamInterface<EndCase> {};

TEST_P(ReleasesBesideTheEnd, EachIsServedBeforeTheStubsGo) {
  const EndCase& c = GetParam();
  Post(0, 1, ReleaseOf(0, 1));
  if (c.secondRead) Post(0, 2, ReleaseOf(1, 1));
  Start();
  ASSERT_TRUE(Eventually([&] { return gate_.Entered(); }));
  if (!c.secondRead) Post(0, 2, ReleaseOf(1, 1));
  far_[0]->Close();
  if (c.callingLaneEnds) {
    far_[1]->Close();
    EXPECT_TRUE(Eventually([&] { return !lanes_[0]->IsOpen() && !lanes_[1]->IsOpen(); }));
    EXPECT_FALSE(StubsDropped()) << "the stubs went while a release was being served";
  }
  gate_.Open();
  ASSERT_TRUE(Eventually([&] { return StubsDropped(); }));
  EXPECT_EQ(1, root_->Taken());
  EXPECT_EQ(1, session_->Taken());
  EXPECT_TRUE(Eventually([&] { return Releases().calls == 2; }));
  EXPECT_EQ(0u, Releases().failures);
  EXPECT_THAT(reports_.FatalMessages(), ::testing::IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(ClientExits, ReleasesBesideTheEnd,
                         ::testing::Values(EndCase{"QueuedThenBothLanesEnd", true, true},
                                           EndCase{"UnreadThenBothLanesEnd", false, true},
                                           EndCase{"QueuedThenTheFirstLaneEnds", true, false},
                                           EndCase{"UnreadThenTheFirstLaneEnds", false, false}),
                         [](const ::testing::TestParamInfo<EndCase>& info) { return info.param.name; });

TEST_F(ConnectionEnd, AReleaseOfAnObjectNotHeldIsReportedOnceAndCountedAsARefusal) {
  gate_.Open();
  Start();
  Post(1, 1, ReleaseOf(1, 1));
  ASSERT_TRUE(Eventually([&] { return session_->Taken() == 1; }));
  // Released already, and never made: neither is the peer's to give back.
  Post(1, 2, ReleaseOf(1, 1));
  Post(1, 3, ReleaseOf(9, 1));
  ASSERT_TRUE(Eventually([&] { return Releases().calls == 3; }));
  EXPECT_EQ(0u, Releases().failures);
  EXPECT_EQ(2u, tap_->Stats().refusals[static_cast<std::size_t>(CallTap::Quota::ReleasesNotHeld)]);
  EXPECT_THAT(reports_.FatalMessages(),
              ::testing::ElementsAre(
                  "The peer released object 1, which it does not hold on this connection; the release is refused",
                  "The peer released object 9, which it does not hold on this connection; the release is refused"));
  EXPECT_EQ(1, session_->Taken());
  EXPECT_TRUE(connection_->IsConnected()) << "a refused release costs the peer nothing more";
}

}  // namespace
