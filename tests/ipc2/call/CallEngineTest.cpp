// The call engine over a channel in memory: the test is the peer, feeding frames by hand and
// reading what the engine writes, with no socket and no hello in between.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "CallEngine.h"
#include "CallMonitor.h"
#include "CallReceiver.h"
#include "CallTap.h"
#include "Eventually.h"
#include "ManualClock.h"
#include "MemoryFrameChannel.h"
#include "ReportCapture.h"
#include "StreamText.h"
#include "ipc2/RemoteError.h"

namespace ipc2 = zam::proglibs::ipc2;
using namespace std::chrono_literals;
using examples_testing::Eventually;
using ipc2::FrameKind;
using testing_support::ReportCapture;

namespace {

constexpr unsigned int kFrameLimit = 4096;
constexpr char kPeer[] = "the test peer";

using stream_text::StreamOf;
using stream_text::TextOf;

std::string TextOf(const ipc2::Frame& frame) { return frame.payload ? TextOf(*frame.payload) : std::string(); }

std::string Closed(const std::string& problem) {
  return std::string("The connection with ") + kPeer + " is closed: " + problem;
}

// Holds serving threads until the test lets them go; the fixture opens it in any case, and a
// forgotten gate opens by itself after a long while rather than hang the suite.
class Gate {
 public:
  void Pass() {
    std::unique_lock<std::mutex> lock(lock_);
    changed_.wait_for(lock, 30s, [this] { return open_; });
  }
  void Open() {
    {
      std::lock_guard<std::mutex> guard(lock_);
      open_ = true;
    }
    changed_.notify_all();
  }
  // For the next engine, once the threads of the last are gone.
  void Close() {
    std::lock_guard<std::mutex> guard(lock_);
    open_ = false;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool open_ = false;
};

// What the engine hands requests to: records each request with the thread that served it, and
// answers through the handler (the request's own bytes when there is none).
class TestReceiver final : public ipc2::CallReceiver {
 public:
  using Handler = std::function<std::string(const std::string& request)>;

  std::shared_ptr<ipc2::ByteStream> Receive(std::shared_ptr<ipc2::ByteStream> request) override {
    std::string text = TextOf(*request);
    Handler handler;
    {
      std::lock_guard<std::mutex> guard(lock_);
      requests_.push_back(text);
      threads_.push_back(std::this_thread::get_id());
      handler = handler_;
    }
    return StreamOf(handler ? handler(text) : text);
  }
  void EngineClosed() override { closed_.fetch_add(1); }

  void SetHandler(Handler handler) {
    std::lock_guard<std::mutex> guard(lock_);
    handler_ = std::move(handler);
  }
  std::vector<std::string> Requests() const {
    std::lock_guard<std::mutex> guard(lock_);
    return requests_;
  }
  std::vector<std::thread::id> Threads() const {
    std::lock_guard<std::mutex> guard(lock_);
    return threads_;
  }
  int ClosedCount() const { return closed_.load(); }

 private:
  mutable std::mutex lock_;
  Handler handler_;
  std::vector<std::string> requests_;
  std::vector<std::thread::id> threads_;
  std::atomic<int> closed_{0};
};

// How one call of this end ended.
struct CallOutcome {
  std::shared_ptr<ipc2::ByteStream> reply;
  bool remoteError = false;
  bool reported = false;
  std::string error;
  std::thread::id thread;
};

// One engine over a memory channel, with a TestReceiver; the test plays the peer through the
// channel's far end. Stop closes both ends and waits until every thread of the engine is gone.
class CallEngineTest : public ::testing::Test {
 protected:
  static ipc2::CallEngine::Options DefaultOptions() {
    ipc2::CallEngine::Options options;
    options.frameLimit = kFrameLimit;
    options.serveThreads = 2;
    options.peer = kPeer;
    return options;
  }

  // The engine, not started yet: what is fed now is there when its first thread looks.
  void Build(const ipc2::CallEngine::Options& options = DefaultOptions()) {
    auto channel =
        std::make_unique<ipc2::MemoryFrameChannel>(options.frameLimit, ipc2::CallerIdentity{}, options.clock);
    far_ = channel->Far();
    engine_ = std::make_shared<ipc2::CallEngine>(std::move(channel), options);
    engine_->Attach(receiver_, nullptr);
  }
  void Start(const ipc2::CallEngine::Options& options = DefaultOptions()) {
    Build(options);
    ASSERT_TRUE(engine_->Start(nullptr));
  }

  void Stop() {
    gate_.Open();
    if (far_) far_->Close();
    if (engine_) {
      engine_->Close();
      std::weak_ptr<ipc2::CallEngine> gone = engine_;
      engine_.reset();
      EXPECT_TRUE(Eventually([&] { return gone.expired(); })) << "a thread of the engine is still running";
    }
    far_.reset();
    written_.clear();
  }
  void TearDown() override { Stop(); }

  void Feed(FrameKind kind, std::uint32_t callId, std::uint32_t chainId, const std::string& payload) {
    far_->Feed(kind, callId, chainId, payload);
  }

  // Bounded, so that a test that fails before it answers still ends (the future waits for it).
  std::future<CallOutcome> CallAsync(const std::string& request, int timeoutMs = 30000) {
    std::shared_ptr<ipc2::CallEngine> engine = engine_;
    return std::async(std::launch::async, [engine, request, timeoutMs] {
      CallOutcome outcome;
      outcome.thread = std::this_thread::get_id();
      try {
        outcome.reply = engine->Call(StreamOf(request), true, timeoutMs);
      } catch (const ipc2::RemoteError& error) {
        outcome.remoteError = true;
        outcome.reported = error.Reported();
        outcome.error = error.what();
      }
      return outcome;
    });
  }
  static CallOutcome OutcomeOf(std::future<CallOutcome>& call) {
    if (call.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "the call did not return";
      return CallOutcome();
    }
    return call.get();
  }

  // The first frame the engine has written that matches, waiting for it at most ten seconds.
  std::optional<ipc2::Frame> Written(const std::function<bool(const ipc2::Frame&)>& matches) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    for (std::size_t looked = 0;;) {
      for (; looked < written_.size(); ++looked) {
        if (matches(written_[looked])) return written_[looked];
      }
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      for (ipc2::Frame& frame : far_->TakeWritten(50ms)) written_.push_back(std::move(frame));
    }
  }
  std::optional<ipc2::Frame> RequestWritten(const std::string& payload) {
    return Written([&](const ipc2::Frame& frame) {
      return frame.header.kind == FrameKind::Request && TextOf(frame) == payload;
    });
  }
  std::optional<ipc2::Frame> AnswerWritten(std::uint32_t callId) {
    return Written([&](const ipc2::Frame& frame) {
      return frame.header.kind != FrameKind::Request && frame.header.callId == callId;
    });
  }
  // A call "outer" whose caller serves the first request of its chain, "first" (call id 41),
  // and is held there by the gate; the id of the call, 0 when it did not get that far.
  std::uint32_t CallHeldInItsChain(std::future<CallOutcome>& call) {
    receiver_->SetHandler([this](const std::string& request) {
      if (request == "first") gate_.Pass();
      return request;
    });
    Start();
    call = CallAsync("outer");
    std::optional<ipc2::Frame> request = RequestWritten("outer");
    if (!request) return 0;
    const std::uint32_t id = request->header.callId;
    Feed(FrameKind::Request, 41, id, "first");
    return Eventually([&] { return receiver_->Requests().size() == 1; }) ? id : 0;
  }

  // Every frame written so far, without waiting.
  const std::vector<ipc2::Frame>& AllWritten() {
    for (ipc2::Frame& frame : far_->TakeWritten()) written_.push_back(std::move(frame));
    return written_;
  }

  ReportCapture reports_;
  Gate gate_;
  std::shared_ptr<TestReceiver> receiver_ = std::make_shared<TestReceiver>();
  std::shared_ptr<ipc2::MemoryFrameChannel::FarEnd> far_;
  std::shared_ptr<ipc2::CallEngine> engine_;
  std::vector<ipc2::Frame> written_;
};

TEST_F(CallEngineTest, ACallReturnsWhatThePeerAnswersToItsOwnRequest) {
  struct Case {
    const char* name;
    FrameKind answer;
    std::string reply;
    bool remoteError;
    bool reported;
  };
  const Case cases[] = {
      {"a reply", FrameKind::Reply, "pong", false, false},
      {"an empty reply", FrameKind::Reply, "", false, false},
      {"an error: the caller reports it", FrameKind::Error, "it broke", true, false},
      {"declined: the peer has reported it", FrameKind::Declined, "refused", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start();
    auto call = CallAsync("ping");
    std::optional<ipc2::Frame> request = RequestWritten("ping");
    ASSERT_TRUE(request);
    EXPECT_NE(0u, request->header.callId);
    EXPECT_EQ(0u, request->header.callId & 0x80000000u) << "the id of a call that waits is a posted one";
    EXPECT_EQ(0u, request->header.chainId) << "a call outside any chain";
    EXPECT_EQ(4u, request->header.length);
    Feed(c.answer, request->header.callId, 0, c.reply);
    CallOutcome outcome = OutcomeOf(call);
    EXPECT_EQ(c.remoteError, outcome.remoteError);
    if (c.remoteError) {
      EXPECT_EQ(c.reply, outcome.error);
      EXPECT_EQ(c.reported, outcome.reported);
    } else {
      ASSERT_TRUE(outcome.reply);
      EXPECT_EQ(c.reply, TextOf(*outcome.reply));
    }
    EXPECT_TRUE(engine_->IsOpen());
    EXPECT_THAT(reports_.FatalMessages(), ::testing::IsEmpty());
    Stop();
  }
}

TEST_F(CallEngineTest, AnAnswerToNoWaitingCallIsDroppedAndTheCallGetsItsOwn) {
  Start();
  auto call = CallAsync("ping");
  std::optional<ipc2::Frame> request = RequestWritten("ping");
  ASSERT_TRUE(request);
  const std::uint32_t id = request->header.callId;
  // Ids no call of this end has: a stray reply, error and decline, and a posted request's id.
  Feed(FrameKind::Reply, id + 1000, 0, "stray");
  Feed(FrameKind::Error, id + 1001, 0, "stray error");
  Feed(FrameKind::Declined, 0, 0, "stray decline");
  Feed(FrameKind::Reply, id | 0x80000000u, 0, "posted");
  Feed(FrameKind::Reply, id, 0, "pong");
  CallOutcome outcome = OutcomeOf(call);
  ASSERT_TRUE(outcome.reply);
  EXPECT_EQ("pong", TextOf(*outcome.reply));
  EXPECT_FALSE(outcome.remoteError);
  EXPECT_TRUE(engine_->IsOpen());
  EXPECT_THAT(reports_.FatalMessages(), ::testing::IsEmpty());
}

// Two calls wait on one lane; one of them reads for both. Each gets its own reply, whichever
// comes first, with or without a timeout of its own.
TEST_F(CallEngineTest, TwoCallsOnOneLaneEachGetTheirOwnReplyInEitherOrder) {
  const struct {
    const char* name;
    bool secondFirst;
    int timeoutMs;
  } kCases[] = {
      {"in the order of the calls", false, 30000},
      {"the second call's reply first", true, 30000},
      {"the second call's reply first, no timeouts", true, 0},
      {"in the order of the calls, no timeouts", false, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Start();
    auto first = CallAsync("one", c.timeoutMs);
    std::optional<ipc2::Frame> one = RequestWritten("one");
    ASSERT_TRUE(one);
    auto second = CallAsync("two", c.timeoutMs);
    std::optional<ipc2::Frame> two = RequestWritten("two");
    ASSERT_TRUE(two);
    if (c.secondFirst) {
      Feed(FrameKind::Reply, two->header.callId, 0, "for two");
      Feed(FrameKind::Reply, one->header.callId, 0, "for one");
    } else {
      Feed(FrameKind::Reply, one->header.callId, 0, "for one");
      Feed(FrameKind::Reply, two->header.callId, 0, "for two");
    }
    CallOutcome outcomeOne = OutcomeOf(first);
    CallOutcome outcomeTwo = OutcomeOf(second);
    ASSERT_TRUE(outcomeOne.reply);
    ASSERT_TRUE(outcomeTwo.reply);
    EXPECT_EQ("for one", TextOf(*outcomeOne.reply));
    EXPECT_EQ("for two", TextOf(*outcomeTwo.reply));
    EXPECT_TRUE(engine_->IsOpen());
    Stop();
  }
}

TEST_F(CallEngineTest, APeerRequestIsAnsweredUnderItsCallIdWithWhatServingItGave) {
  struct Case {
    const char* name;
    TestReceiver::Handler handler;
    std::string request;
    FrameKind answer;
    std::string payload;
  };
  const std::string atLimit(kFrameLimit, 'a');
  const Case cases[] = {
      {"served", nullptr, "ping", FrameKind::Reply, "ping"},
      {"an empty request", nullptr, "", FrameKind::Reply, ""},
      {"a request and a reply of exactly the frame limit", nullptr, atLimit, FrameKind::Reply, atLimit},
      {"a failure", [](const std::string&) -> std::string { throw std::runtime_error("it broke"); }, "ping",
       FrameKind::Error, "it broke"},
      {"a remote error", [](const std::string&) -> std::string { throw ipc2::RemoteError("no such object"); },
       "ping", FrameKind::Error, "no such object"},
      {"a remote error already reported",
       [](const std::string&) -> std::string { throw ipc2::RemoteError("refused", true); }, "ping",
       FrameKind::Declined, "refused"},
      {"a reply beyond the frame limit", [](const std::string&) { return std::string(kFrameLimit + 1, 'r'); },
       "ping", FrameKind::Error, "a reply of 4097 bytes exceeds the frame limit of 4096 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    receiver_->SetHandler(c.handler);
    Start();
    Feed(FrameKind::Request, 7, 0, c.request);
    std::optional<ipc2::Frame> answer = AnswerWritten(7);
    ASSERT_TRUE(answer);
    EXPECT_EQ(c.answer, answer->header.kind);
    EXPECT_EQ(0u, answer->header.chainId);
    EXPECT_EQ(c.payload.size(), answer->header.length);
    EXPECT_EQ(c.payload, TextOf(*answer));
    EXPECT_TRUE(engine_->IsOpen());
    Stop();
  }
}

// The past cost: each request that a turn's read brought beside the one it served got a turn of
// its own, so that a peer whose requests piled up while the turn woke cost a thread poked and
// woken per request, which the reading turn would have served a moment later. The reading turn
// now serves them after its own; they get turns of their own once its serve lasts (the pool's
// tick), so that a serve that waits for another request of its lane still sees it served.
TEST_F(CallEngineTest, TheRequestsReadBesideTheServedOneAreTheReadingTurnsUnlessItsServeLasts) {
  const struct {
    const char* name;
    int requests;    // fed together, before the engine starts
    bool lasts;      // the first request's serve waits until the others are served
    bool oneThread;  // every request is served on the first one's thread
  } kCases[] = {
      {"two, served quickly", 2, false, true},
      {"four, served quickly", 4, false, true},
      {"two, the first serve waits for the second", 2, true, false},
      {"four, the first serve waits for the others", 4, true, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    gate_.Close();
    receiver_ = std::make_shared<TestReceiver>();
    receiver_->SetHandler([this, lasts = c.lasts](const std::string& request) {
      if (lasts && request == "r0") gate_.Pass();
      return request;
    });
    ipc2::CallEngine::Options options = DefaultOptions();
    options.serveThreads = static_cast<unsigned int>(c.requests);
    Build(options);
    for (int i = 0; i < c.requests; ++i) {
      Feed(FrameKind::Request, static_cast<std::uint32_t>(i + 1), 0, "r" + std::to_string(i));
    }
    ASSERT_TRUE(engine_->Start(nullptr));
    if (c.lasts) {
      EXPECT_TRUE(Eventually([&] { return receiver_->Requests().size() == static_cast<std::size_t>(c.requests); }))
          << "the others are served while the first one's serve waits";
      gate_.Open();
    }
    for (int i = 0; i < c.requests; ++i) ASSERT_TRUE(AnswerWritten(static_cast<std::uint32_t>(i + 1))) << i;
    const std::vector<std::string> requests = receiver_->Requests();
    const std::vector<std::thread::id> threads = receiver_->Threads();
    ASSERT_EQ(static_cast<std::size_t>(c.requests), threads.size());
    const std::thread::id first = threads[std::find(requests.begin(), requests.end(), "r0") - requests.begin()];
    for (std::size_t i = 0; i < threads.size(); ++i) {
      if (requests[i] != "r0") {
        EXPECT_EQ(c.oneThread, threads[i] == first) << requests[i];
      }
    }
    Stop();
  }
}

TEST_F(CallEngineTest, ARequestWithCallIdZeroIsServedAndNeverAnswered) {
  // One serving thread: the requests are served in the order they came.
  ipc2::CallEngine::Options options = DefaultOptions();
  options.serveThreads = 1;
  Start(options);
  Feed(FrameKind::Request, 0, 0, "silent");
  Feed(FrameKind::Request, 0x80000005u, 0, "posted");
  Feed(FrameKind::Request, 9, 0, "last");
  ASSERT_TRUE(AnswerWritten(9));
  EXPECT_THAT(receiver_->Requests(), ::testing::ElementsAre("silent", "posted", "last"));
  std::vector<std::uint32_t> answered;
  for (const ipc2::Frame& frame : AllWritten()) answered.push_back(frame.header.callId);
  EXPECT_THAT(answered, ::testing::ElementsAre(0x80000005u, 9u)) << "a posted id is answered, id 0 never";
}

TEST_F(CallEngineTest, ARequestInTheChainOfAWaitingCallIsServedOnTheCallersThread) {
  // Idle serving threads enough to take it, were it not routed to the caller.
  ipc2::CallEngine::Options options = DefaultOptions();
  options.serveThreads = 4;
  Start(options);
  auto call = CallAsync("outer");
  std::optional<ipc2::Frame> request = RequestWritten("outer");
  ASSERT_TRUE(request);
  Feed(FrameKind::Request, 11, request->header.callId, "callback");
  std::optional<ipc2::Frame> answer = AnswerWritten(11);
  ASSERT_TRUE(answer);
  EXPECT_EQ(FrameKind::Reply, answer->header.kind);
  EXPECT_EQ("callback", TextOf(*answer));
  Feed(FrameKind::Reply, request->header.callId, 0, "done");
  CallOutcome outcome = OutcomeOf(call);
  ASSERT_TRUE(outcome.reply);
  EXPECT_EQ("done", TextOf(*outcome.reply));
  EXPECT_THAT(receiver_->Threads(), ::testing::ElementsAre(outcome.thread));
}

TEST_F(CallEngineTest, APostedRequestOfTheChainThatComesJustBeforeTheReplyIsServedFirst) {
  std::future<CallOutcome> call;
  const std::uint32_t id = CallHeldInItsChain(call);
  ASSERT_NE(0u, id);
  // Meanwhile a serving thread reads a posted request of the chain, then the call's reply; the
  // answer to a request outside the chain shows that both were read.
  Feed(FrameKind::Request, 0x80000001u, id, "posted in the chain");
  Feed(FrameKind::Reply, id, 0, "done");
  Feed(FrameKind::Request, 43, 0, "marker");
  ASSERT_TRUE(AnswerWritten(43));
  gate_.Open();
  CallOutcome outcome = OutcomeOf(call);
  ASSERT_TRUE(outcome.reply);
  // Dropped, it would also hold its place among the requests in flight for good.
  EXPECT_TRUE(AnswerWritten(0x80000001u)) << "the posted request of the chain was never served";
  EXPECT_THAT(receiver_->Requests(), ::testing::ElementsAre("first", "marker", "posted in the chain"));
}

TEST_F(CallEngineTest, RequestsOfAChainQueuedWhenTheEngineClosesAreDropped) {
  std::future<CallOutcome> call;
  const std::uint32_t id = CallHeldInItsChain(call);
  ASSERT_NE(0u, id);
  // The next request of the chain waits for the caller, held in the first, when the peer leaves.
  Feed(FrameKind::Request, 42, id, "second");
  far_->Close();
  ASSERT_TRUE(Eventually([&] { return receiver_->ClosedCount() == 1; }));
  gate_.Open();
  CallOutcome outcome = OutcomeOf(call);
  EXPECT_FALSE(outcome.reply);
  EXPECT_THAT(receiver_->Requests(), ::testing::ElementsAre("first")) << "served after the engine closed";
}

TEST_F(CallEngineTest, ACallMadeWhileServingNamesTheServedRequestAsItsChain) {
  Start();
  // Shared with the serving thread, which may outlive a test that fails early.
  auto nested = std::make_shared<std::promise<CallOutcome>>();
  std::future<CallOutcome> outcome = nested->get_future();
  std::weak_ptr<ipc2::CallEngine> engine = engine_;
  receiver_->SetHandler([nested, engine](const std::string& request) {
    CallOutcome result;
    if (std::shared_ptr<ipc2::CallEngine> live = engine.lock()) result.reply = live->Call(StreamOf("nested"), true);
    nested->set_value(result);
    return request;
  });
  Feed(FrameKind::Request, 31, 0, "outer");
  std::optional<ipc2::Frame> request = RequestWritten("nested");
  ASSERT_TRUE(request);
  EXPECT_EQ(31u, request->header.chainId);
  EXPECT_NE(0u, request->header.callId);
  Feed(FrameKind::Reply, request->header.callId, 0, "inner");
  std::optional<ipc2::Frame> answer = AnswerWritten(31);
  ASSERT_TRUE(answer);
  EXPECT_EQ("outer", TextOf(*answer));
  ASSERT_EQ(std::future_status::ready, outcome.wait_for(10s));
  CallOutcome got = outcome.get();
  ASSERT_TRUE(got.reply);
  EXPECT_EQ("inner", TextOf(*got.reply));
}

// The thread's waiter is reused by its next call once nobody holds it: here the outer call's
// reply is read (and its waiter let go by the reader) while the caller still serves a request of
// the call's chain, in which it calls again. The nested call must not take the outer's waiter.
TEST_F(CallEngineTest, ACallAnsweredWhileItsCallerServesItsChainKeepsItsReplyThroughANestedCall) {
  Start();
  auto nested = std::make_shared<std::promise<CallOutcome>>();
  std::future<CallOutcome> nestedOutcome = nested->get_future();
  std::weak_ptr<ipc2::CallEngine> engine = engine_;
  receiver_->SetHandler([this, nested, engine](const std::string& request) {
    if (request != "first") return request;
    gate_.Pass();
    CallOutcome result;
    if (std::shared_ptr<ipc2::CallEngine> live = engine.lock()) result.reply = live->Call(StreamOf("nested"), true, 30000);
    nested->set_value(result);
    return request;
  });
  std::future<CallOutcome> call = CallAsync("outer");
  std::optional<ipc2::Frame> outer = RequestWritten("outer");
  ASSERT_TRUE(outer);
  const std::uint32_t id = outer->header.callId;
  Feed(FrameKind::Request, 41, id, "first");
  ASSERT_TRUE(Eventually([&] { return receiver_->Requests().size() == 1; }));
  // The outer call's reply, read before the marker is: answered once the marker is.
  Feed(FrameKind::Reply, id, 0, "done");
  Feed(FrameKind::Request, 43, 0, "marker");
  ASSERT_TRUE(AnswerWritten(43));
  gate_.Open();
  std::optional<ipc2::Frame> request = RequestWritten("nested");
  ASSERT_TRUE(request);
  Feed(FrameKind::Reply, request->header.callId, 0, "inner");
  ASSERT_EQ(std::future_status::ready, nestedOutcome.wait_for(10s));
  CallOutcome inner = nestedOutcome.get();
  ASSERT_TRUE(inner.reply);
  EXPECT_EQ("inner", TextOf(*inner.reply));
  CallOutcome outcome = OutcomeOf(call);
  ASSERT_TRUE(outcome.reply);
  EXPECT_EQ("done", TextOf(*outcome.reply));
}

// A request of object 1, module 1, method 9, with body after the header.
std::string TappedRequest(const std::string& body) { return std::string("\x01\0\0\0\x01\x09\0\0\0", 9) + body; }

TEST_F(CallEngineTest, TheTapSeesEachCallBothWaysWithItsOutcomeAndTheConnectionsEnd) {
  auto tap = std::make_shared<ipc2::CallTap>();
  auto monitor = std::make_shared<ipc2::CallMonitor>(64, 1 << 20);
  tap->Attach(monitor);
  ipc2::CallEngine::Options options = DefaultOptions();
  options.tap = tap;
  receiver_->SetHandler([](const std::string& request) -> std::string {
    if (request.size() > 9 && request.substr(9) == "fail") throw std::runtime_error("it broke");
    return "reply";
  });
  Start(options);
  const int marker = 0;
  engine_->TapAs(tap->Connected(&marker, ipc2::CallerIdentity{}), 0);
  auto next = [&]() -> ipc2::CallMonitor::EventPointer {
    ipc2::CallMonitor::EventPointer event;
    std::uint64_t lost = 0;
    for (int i = 0; i < 100 && !event; ++i) monitor->Next(event, lost, 100);
    return event;
  };
  ipc2::CallMonitor::EventPointer event = next();
  ASSERT_TRUE(event);
  EXPECT_EQ(ipc2::CallTap::Kind::Connected, event->kind);

  struct Case {
    const char* name;
    bool outgoing;
    std::string body;
    FrameKind answer;  // the peer's, for an outgoing call
    ipc2::CallTap::Outcome outcome;
    std::string result;
    std::string error;
  };
  const Case kCases[] = {
      {"served", false, "x", FrameKind::Reply, ipc2::CallTap::Outcome::Answered, "reply", ""},
      {"served with a failure", false, "fail", FrameKind::Reply, ipc2::CallTap::Outcome::RemoteError, "", "it broke"},
      {"called and answered", true, "y", FrameKind::Reply, ipc2::CallTap::Outcome::Answered, "answer", ""},
      {"called and refused", true, "z", FrameKind::Error, ipc2::CallTap::Outcome::RemoteError, "", "answer"},
  };
  std::uint32_t fedId = 10;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string request = TappedRequest(c.body);
    if (c.outgoing) {
      std::future<CallOutcome> call = CallAsync(request);
      std::optional<ipc2::Frame> sent = RequestWritten(request);
      ASSERT_TRUE(sent);
      Feed(c.answer, sent->header.callId, 0, "answer");
      OutcomeOf(call);
    } else {
      Feed(FrameKind::Request, ++fedId, 0, request);
    }
    event = next();
    ASSERT_TRUE(event);
    EXPECT_EQ(ipc2::CallTap::Kind::Call, event->kind);
    EXPECT_EQ(c.outgoing ? ipc2::CallTap::Direction::ToPeer : ipc2::CallTap::Direction::FromPeer, event->direction);
    EXPECT_EQ(c.outcome, event->outcome);
    EXPECT_EQ(1, event->objectId);
    EXPECT_EQ(9, event->method);
    EXPECT_EQ(c.body, event->arguments);
    EXPECT_EQ(c.result, event->result);
    EXPECT_EQ(c.error, event->error);
    EXPECT_EQ(c.outgoing ? c.result.size() : request.size(), event->bytesIn);
    EXPECT_EQ(c.outgoing ? request.size() : c.result.size(), event->bytesOut);
  }
  ipc2::CallTap::Figures figures = tap->Stats();
  ASSERT_EQ(1u, figures.methods.size());
  EXPECT_EQ(4u, figures.methods[0].calls);
  EXPECT_EQ(2u, figures.methods[0].failures);
  EXPECT_EQ(1u, figures.connectionsNow);

  engine_->Close();
  event = next();
  ASSERT_TRUE(event);
  EXPECT_EQ(ipc2::CallTap::Kind::Disconnected, event->kind);
  EXPECT_EQ(0u, tap->Stats().connectionsNow);
}

TEST_F(CallEngineTest, AQuotaPassedIsCountedByItsKind) {
  auto tap = std::make_shared<ipc2::CallTap>();
  gate_.Close();
  receiver_->SetHandler([this](const std::string& request) {
    gate_.Pass();
    return request;
  });
  ipc2::CallEngine::Options options = DefaultOptions();
  options.tap = tap;
  options.requestLimit = 1;
  Build(options);
  Feed(FrameKind::Request, 1, 0, "held");
  Feed(FrameKind::Request, 2, 0, "one too many");
  ASSERT_TRUE(engine_->Start(nullptr));
  EXPECT_TRUE(Eventually([&] { return receiver_->ClosedCount() > 0; }));
  ipc2::CallTap::Figures figures = tap->Stats();
  EXPECT_EQ(1u, figures.refusals[static_cast<std::size_t>(ipc2::CallTap::Quota::RequestsInFlight)]);
  EXPECT_EQ(0u, figures.refusals[static_cast<std::size_t>(ipc2::CallTap::Quota::QueueBytes)]);
}

TEST_F(CallEngineTest, MoreRequestsInFlightThanTheLimitCloseTheEngineWithAReport) {
  struct Case {
    const char* name;
    unsigned int fed;
    bool closes;
  };
  constexpr unsigned int kLimit = 2;
  const Case cases[] = {
      {"at the limit", kLimit, false},
      {"one past the limit", kLimit + 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reports_.Clear();
    gate_.Close();
    receiver_ = std::make_shared<TestReceiver>();
    // Requests stay in flight until the gate opens; there are threads enough to read them all.
    receiver_->SetHandler([this](const std::string& request) {
      gate_.Pass();
      return request;
    });
    ipc2::CallEngine::Options options = DefaultOptions();
    options.requestLimit = kLimit;
    options.serveThreads = kLimit + 1;
    Build(options);
    for (unsigned int id = 1; id <= c.fed; ++id) Feed(FrameKind::Request, id, 0, "held");
    ASSERT_TRUE(engine_->Start(nullptr));
    if (c.closes) {
      EXPECT_TRUE(Eventually([&] { return receiver_->ClosedCount() > 0; }));
      EXPECT_FALSE(engine_->IsOpen());
      EXPECT_THAT(reports_.FatalMessages(),
                  ::testing::ElementsAre(Closed("more than 2 requests of the peer are in flight (IPC2_REQUESTS_IN_FLIGHT)")));
    } else {
      EXPECT_TRUE(Eventually([&] { return receiver_->Requests().size() == kLimit; }));
      gate_.Open();
      for (unsigned int id = 1; id <= c.fed; ++id) EXPECT_TRUE(AnswerWritten(id)) << id;
      EXPECT_TRUE(engine_->IsOpen());
      EXPECT_THAT(reports_.FatalMessages(), ::testing::IsEmpty());
    }
    Stop();
    EXPECT_EQ(1, receiver_->ClosedCount());
  }
}

TEST_F(CallEngineTest, ACallWithATimeoutReturnsEmptyAndItsLateReplyIsDropped) {
  Start();
  std::shared_ptr<ipc2::ByteStream> reply = engine_->Call(StreamOf("unanswered"), true, 200);
  EXPECT_FALSE(reply);
  EXPECT_TRUE(engine_->IsOpen()) << "a call that gives up leaves the connection open";
  std::optional<ipc2::Frame> request = RequestWritten("unanswered");
  ASSERT_TRUE(request);
  Feed(FrameKind::Reply, request->header.callId, 0, "late");
  auto next = CallAsync("next");
  std::optional<ipc2::Frame> nextRequest = RequestWritten("next");
  ASSERT_TRUE(nextRequest);
  EXPECT_NE(request->header.callId, nextRequest->header.callId);
  Feed(FrameKind::Reply, nextRequest->header.callId, 0, "answer");
  CallOutcome outcome = OutcomeOf(next);
  ASSERT_TRUE(outcome.reply);
  EXPECT_EQ("answer", TextOf(*outcome.reply));
  EXPECT_THAT(reports_.FatalMessages(), ::testing::IsEmpty());
}

// The timeout is on the engine's clock, which the test moves: it passes exactly as the clock
// passes it, for the caller that reads for the engine (its wait is the channel's) and for one that
// sleeps while the other reads, and no real time passes for it.
TEST_F(CallEngineTest, ACallsTimeoutPassesExactlyWhenTheEnginesClockPassesIt) {
  for (unsigned int callers : {1u, 2u}) {
    SCOPED_TRACE(std::to_string(callers) + " callers");
    auto clock = std::make_shared<ipc2_testing::ManualClock>();
    ipc2::CallEngine::Options options = DefaultOptions();
    options.clock = clock;
    Start(options);
    std::vector<std::future<CallOutcome>> calls;
    for (unsigned int i = 0; i < callers; ++i) {
      calls.push_back(CallAsync("waits " + std::to_string(i), 200));
      ASSERT_TRUE(RequestWritten("waits " + std::to_string(i)));
    }
    ASSERT_TRUE(Eventually([&] { return clock->Sleepers() == callers; })) << "every caller waits on the clock";
    clock->Advance(199ms);
    EXPECT_EQ(callers, clock->Sleepers()) << "a timeout passed before its time";
    for (std::future<CallOutcome>& call : calls) EXPECT_EQ(std::future_status::timeout, call.wait_for(0s));
    clock->Advance(1ms);
    for (std::future<CallOutcome>& call : calls) EXPECT_FALSE(OutcomeOf(call).reply);
    EXPECT_TRUE(engine_->IsOpen());
    Stop();
  }
}

TEST_F(CallEngineTest, ThePeerLeavingEndsAWaitingCallAndClosesTheEngineOnce) {
  Start();
  auto call = CallAsync("ping");
  ASSERT_TRUE(RequestWritten("ping"));
  far_->Close();
  CallOutcome outcome = OutcomeOf(call);
  EXPECT_FALSE(outcome.reply);
  EXPECT_FALSE(outcome.remoteError);
  EXPECT_TRUE(Eventually([&] { return !engine_->IsOpen(); }));
  EXPECT_TRUE(Eventually([&] { return far_->ShutDown(); })) << "the channel is shut down with the engine";
  // Later calls fail at once, and closing again tells the receiver nothing more.
  auto later = CallAsync("later");
  CallOutcome laterOutcome = OutcomeOf(later);
  EXPECT_FALSE(laterOutcome.reply);
  EXPECT_FALSE(laterOutcome.remoteError);
  engine_->Close();
  Stop();
  EXPECT_EQ(1, receiver_->ClosedCount());
  EXPECT_THAT(reports_.FatalMessages(), ::testing::IsEmpty()) << "a peer that leaves is no fault";
}

TEST_F(CallEngineTest, APeerBreakingTheProtocolClosesTheEngineWithAReport) {
  struct Case {
    const char* name;
    FrameKind kind;
    std::string payload;
    std::string problem;
  };
  const Case cases[] = {
      {"a hello", FrameKind::Hello, "hello", "a hello arrived in the middle of the connection"},
      {"a join", FrameKind::Join, "key", "a join arrived in the middle of the connection"},
      {"a request one past the frame limit", FrameKind::Request, std::string(kFrameLimit + 1, 'x'),
       "a frame of 4097 bytes exceeds the limit of 4096 bytes"},
      {"an unknown kind", static_cast<FrameKind>(9), "", "a frame of the unknown kind 9 arrived"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reports_.Clear();
    receiver_ = std::make_shared<TestReceiver>();
    Start();
    auto call = CallAsync("ping");
    ASSERT_TRUE(RequestWritten("ping"));
    Feed(c.kind, 12, 0, c.payload);
    CallOutcome outcome = OutcomeOf(call);
    EXPECT_FALSE(outcome.reply);
    EXPECT_FALSE(outcome.remoteError);
    // The receiver is told last, after the report.
    EXPECT_TRUE(Eventually([&] { return receiver_->ClosedCount() > 0; }));
    EXPECT_FALSE(engine_->IsOpen());
    EXPECT_THAT(reports_.FatalMessages(), ::testing::ElementsAre(Closed(c.problem)));
    EXPECT_THAT(receiver_->Requests(), ::testing::IsEmpty());
    Stop();
    EXPECT_EQ(1, receiver_->ClosedCount());
  }
}

// A memory channel that offers the reactor no descriptor to watch.
class UnwatchedChannel final : public ipc2::FrameChannel {
 public:
  ReadStatus Read(ipc2::Frame& frame, ReadMode mode, const Clock::time_point* deadline) override {
    return inner_.Read(frame, mode, deadline);
  }
  const std::string& ReadProblem() const override { return inner_.ReadProblem(); }
  bool Drained() const override { return inner_.Drained(); }
  Clock::time_point FrameDue() const override { return inner_.FrameDue(); }
  void SetReadLimit(unsigned int limit) override { inner_.SetReadLimit(limit); }
  unsigned int ReadLimit() const override { return inner_.ReadLimit(); }
  WriteResult Write(const ipc2::FrameHeader& header, const unsigned char* payload, std::size_t size,
                    WriteMode mode) override {
    return inner_.Write(header, payload, size, mode);
  }
  WriteResult Flush() override { return inner_.Flush(); }
  int WatchDescriptor() const override { return -1; }
  void Shutdown() override { inner_.Shutdown(); }
  const ipc2::CallerIdentity& Peer() const override { return inner_.Peer(); }

 private:
  ipc2::MemoryFrameChannel inner_{kFrameLimit, ipc2::CallerIdentity{}};
};

// Only the pool's turns serve an engine: one whose channel nobody can watch would never read,
// so it closes at Start, says why, and fails its calls at once.
TEST_F(CallEngineTest, AChannelWithoutADescriptorToWatchClosesTheEngineAtStartWithAReport) {
  engine_ = std::make_shared<ipc2::CallEngine>(std::make_unique<UnwatchedChannel>(), DefaultOptions());
  engine_->Attach(receiver_, nullptr);
  EXPECT_FALSE(engine_->Start(nullptr));
  EXPECT_FALSE(engine_->IsOpen());
  EXPECT_THAT(reports_.FatalMessages(),
              ::testing::ElementsAre(Closed("its channel has no descriptor the reactor could watch")));
  EXPECT_EQ(1, receiver_->ClosedCount());
  EXPECT_FALSE(engine_->Call(StreamOf("ping"), true, 60'000)) << "no wait for a reply nobody can read";
  EXPECT_FALSE(engine_->Start(nullptr)) << "closed for good";
  Stop();
  EXPECT_EQ(1, receiver_->ClosedCount());
}

TEST_F(CallEngineTest, ALaneWithoutIdleWatchReadsWithinCallsThenWatchesOnceARequestCame) {
  ipc2::CallEngine::Options options = DefaultOptions();
  options.idleWatch = false;
  Start(options);
  Feed(FrameKind::Request, 21, 0, "early");
  // Nothing reads a client's calling lane while no call waits; give a wrong watcher time to show.
  std::this_thread::sleep_for(200ms);
  EXPECT_THAT(receiver_->Requests(), ::testing::IsEmpty());
  EXPECT_THAT(AllWritten(), ::testing::IsEmpty());

  // A call reads the lane and finds the request, which is served while the call waits on.
  auto call = CallAsync("ping");
  std::optional<ipc2::Frame> request = RequestWritten("ping");
  ASSERT_TRUE(request);
  std::optional<ipc2::Frame> early = AnswerWritten(21);
  ASSERT_TRUE(early);
  EXPECT_EQ("early", TextOf(*early));
  Feed(FrameKind::Reply, request->header.callId, 0, "pong");
  CallOutcome outcome = OutcomeOf(call);
  ASSERT_TRUE(outcome.reply);
  EXPECT_EQ("pong", TextOf(*outcome.reply));

  // The peer sends requests outside this end's calls: from now on the lane is watched.
  Feed(FrameKind::Request, 22, 0, "later");
  std::optional<ipc2::Frame> later = AnswerWritten(22);
  ASSERT_TRUE(later);
  EXPECT_EQ("later", TextOf(*later));
  EXPECT_THAT(receiver_->Requests(), ::testing::ElementsAre("early", "later"));
}

}  // namespace
