// The call engine over a channel in memory, driven by a script. The first byte of the input sets
// the options (serving threads, idle watch, who keeps the receiver, a byte quota); each further
// operation is a byte and its arguments. The script plays the peer (requests with ids and chains
// of its choice, answers to the engine's requests or to ids nobody has, hellos, joins, frames of
// unknown kind or above the limit, its close) and this end (calls on four threads, posts, close).
// The receiver echoes, fails or calls back as each request's first byte says.
//
// Checked: every frame written has a kind an engine sends, and a payload of its announced length
// within the limit; every request has a non-zero call id that no request still unanswered has,
// and a chain that is none or a request of the peer; every answer answers a request the peer
// sent with that id, with what serving that request gives, never more often than it was sent,
// outside any chain; every call of this end gets the answer the peer gave to that very call (the
// peer answers with the request's own payload); the receiver is told of the close exactly once;
// every thread ends in time.
//
// Time is the engine's clock (ManualClock), which only the script moves: a settle moves it on by a
// few milliseconds, so that calls time out, a lane rests and timers run exactly where the script
// says, and no input waits on real time. A script ends once its clock has moved a second.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <ipc2/RemoteError.h>

#include "CallEngine.h"
#include "CallReceiver.h"
#include "FuzzSupport.h"
#include "ManualClock.h"
#include "MemoryFrameChannel.h"
#include "ServingPool.h"
#include "StreamText.h"

namespace ipc2 = zam::proglibs::ipc2;
using namespace std::chrono_literals;
using ipc2::FrameKind;

namespace {

constexpr unsigned int kFrameLimit = 4096;
constexpr unsigned int kRequestLimit = 8;
constexpr int kCallTimeoutMs = 200;
constexpr unsigned int kCallers = 4;
// The process's pool's bound: more than an engine's seats (serveThreads, at most 4).
constexpr unsigned int kPoolThreads = 8;
constexpr std::uint32_t kPosted = 0x80000000u;
// Ids the engine gives no call in a run, as it counts its calls from 1.
constexpr std::uint32_t kJunk = 0x7fff0000u;

using stream_text::StreamOf;
using stream_text::TextOf;

// How the peer answers a request of the engine whose payload is payload: the payload itself,
// or a failure whose text is made from it, so that each call knows what is its own.
std::string AnswerText(FrameKind kind, const std::string& payload) {
  switch (kind) {
    case FrameKind::Error:
      return "E" + payload;
    case FrameKind::Declined:
      return "D" + payload;
    default:
      return payload;
  }
}

// A call of this end with a payload of its own (printable: failure texts travel as C strings)
// must end with that payload back, a failure made from it, or nothing (lost, given up).
void CallAndCheck(ipc2::CallEngine& engine, const std::string& payload) {
  try {
    std::shared_ptr<ipc2::ByteStream> reply = engine.Call(StreamOf(payload), true, kCallTimeoutMs);
    if (reply) FUZZ_CHECK(TextOf(*reply) == payload);
  } catch (const ipc2::RemoteError& error) {
    FUZZ_CHECK(error.what() == AnswerText(error.Reported() ? FrameKind::Declined : FrameKind::Error, payload));
  }
}

// What serving a request does, chosen by its first byte; an empty request is echoed.
enum class Serving { Echo, Decline, RemoteError, Failure, Call, Post, kCount };

Serving ServingOf(const std::string& request) {
  if (request.empty()) return Serving::Echo;
  return static_cast<Serving>(static_cast<unsigned char>(request[0]) % static_cast<unsigned>(Serving::kCount));
}

struct Answer {
  FrameKind kind;
  std::string payload;
  bool operator==(const Answer& other) const { return kind == other.kind && payload == other.payload; }
};

// The answer the engine owes for a request of the peer.
Answer AnswerOf(const std::string& request) {
  switch (ServingOf(request)) {
    case Serving::Decline:
      return {FrameKind::Declined, "refused"};
    case Serving::RemoteError:
      return {FrameKind::Error, "failed"};
    case Serving::Failure:
      return {FrameKind::Error, "broken"};
    case Serving::Call:
      return {FrameKind::Reply, "called"};
    default:
      return {FrameKind::Reply, request};
  }
}

class ScriptReceiver final : public ipc2::CallReceiver {
 public:
  // Before the engine starts; read only afterwards.
  void SetEngine(std::weak_ptr<ipc2::CallEngine> engine) { engine_ = std::move(engine); }

  std::shared_ptr<ipc2::ByteStream> Receive(std::shared_ptr<ipc2::ByteStream> request) override {
    std::string text = TextOf(*request);
    switch (ServingOf(text)) {
      case Serving::Decline:
        throw ipc2::RemoteError("refused", true);
      case Serving::RemoteError:
        throw ipc2::RemoteError("failed");
      case Serving::Failure:
        throw std::runtime_error("broken");
      case Serving::Call:
        // A nested call, in the chain of the request served; the peer may answer it, or send
        // requests of its chain.
        if (std::shared_ptr<ipc2::CallEngine> engine = engine_.lock()) {
          CallAndCheck(*engine, "n" + std::to_string(nested_.fetch_add(1)));
        }
        return StreamOf("called");
      case Serving::Post:
        if (std::shared_ptr<ipc2::CallEngine> engine = engine_.lock()) {
          engine->Post(StreamOf("q" + std::to_string(nested_.fetch_add(1))));
        }
        return request;
      default:
        return request;
    }
  }
  void EngineClosed() override { closed_.fetch_add(1); }
  int Closed() const { return closed_.load(); }

 private:
  std::weak_ptr<ipc2::CallEngine> engine_;
  std::atomic<unsigned int> nested_{0};
  std::atomic<int> closed_{0};
};

// The input, read a byte at a time; past its end every byte is 0.
class Script {
 public:
  Script(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool AtEnd() const { return position_ >= size_; }
  std::uint8_t Next() { return position_ < size_ ? data_[position_++] : 0; }
  std::uint32_t Next32() {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value = (value << 8) | Next();
    return value;
  }
  std::string Bytes(std::size_t count) {
    std::string bytes;
    for (std::size_t i = 0; i < count; ++i) bytes.push_back(static_cast<char>(Next()));
    return bytes;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t position_ = 0;
};

// The peer: what it fed, what the engine owes it, and each frame the engine wrote, checked.
class Peer {
 public:
  explicit Peer(std::shared_ptr<ipc2::MemoryFrameChannel::FarEnd> far) : far_(std::move(far)) {}

  void Feed(FrameKind kind, std::uint32_t callId, std::uint32_t chainId, const std::string& payload) {
    far_->Feed(kind, callId, chainId, payload);
  }
  void FeedRequest(std::uint32_t callId, std::uint32_t chainId, const std::string& payload) {
    if (callId != 0) {
      sent_.insert(callId);
      owed_[callId].push_back(AnswerOf(payload));
    }
    Feed(FrameKind::Request, callId, chainId, payload);
  }
  // Answers the engine's unanswered request at index (modulo their number); false when none is.
  bool AnswerOutstanding(std::size_t index, FrameKind kind) {
    if (outstanding_.empty()) return false;
    auto it = outstanding_.begin() + static_cast<std::ptrdiff_t>(index % outstanding_.size());
    Feed(kind, it->first, 0, AnswerText(kind, it->second));
    lastAnswered_ = it->first;
    unanswered_.erase(it->first);
    outstanding_.erase(it);
    return true;
  }
  std::uint32_t OutstandingId(std::size_t index) const {
    return outstanding_.empty() ? 0 : outstanding_[index % outstanding_.size()].first;
  }
  std::size_t Outstanding() const { return outstanding_.size(); }
  std::uint32_t LastAnswered() const { return lastAnswered_; }
  void Close() { far_->Close(); }

  void Take(std::chrono::milliseconds within) {
    for (ipc2::Frame& frame : far_->TakeWritten(within)) Check(frame);
  }

 private:
  void Check(const ipc2::Frame& frame) {
    const ipc2::FrameHeader& header = frame.header;
    FUZZ_CHECK(frame.payload != nullptr);
    FUZZ_CHECK(frame.payload->Size() == header.length);
    FUZZ_CHECK(header.length <= kFrameLimit);
    std::string payload = TextOf(*frame.payload);
    switch (header.kind) {
      case FrameKind::Request:
        FUZZ_CHECK(header.callId != 0);
        FUZZ_CHECK(unanswered_.count(header.callId) == 0);
        FUZZ_CHECK(header.chainId == 0 || sent_.count(header.chainId) != 0);
        unanswered_.insert(header.callId);
        outstanding_.emplace_back(header.callId, payload);
        break;
      case FrameKind::Reply:
      case FrameKind::Error:
      case FrameKind::Declined: {
        FUZZ_CHECK(header.chainId == 0);
        auto owed = owed_.find(header.callId);
        FUZZ_CHECK(owed != owed_.end());
        std::vector<Answer>& answers = owed->second;
        Answer answer{header.kind, payload};
        bool found = false;
        for (auto it = answers.begin(); it != answers.end(); ++it) {
          if (*it == answer) {
            answers.erase(it);
            found = true;
            break;
          }
        }
        FUZZ_CHECK(found);
        break;
      }
      default:
        FUZZ_CHECK(!"a frame of a kind the engine never sends");
    }
  }

  std::shared_ptr<ipc2::MemoryFrameChannel::FarEnd> far_;
  std::deque<std::pair<std::uint32_t, std::string>> outstanding_;  // the engine's requests, oldest first
  std::unordered_set<std::uint32_t> unanswered_;
  std::unordered_map<std::uint32_t, std::vector<Answer>> owed_;  // by the peer's call id
  std::unordered_set<std::uint32_t> sent_;  // ids of the peer's requests
  std::uint32_t lastAnswered_ = 0;
};

// A thread of this end that makes one call at a time. It lives as long as the process, so that
// no input pays for starting a thread, nor leaves one's memory to a later input.
class LocalCaller {
 public:
  LocalCaller() { std::thread([this] { Main(); }).detach(); }

  // Runs call on this thread; false while the last call has not returned.
  bool Start(std::function<void()> call) {
    std::lock_guard<std::mutex> guard(lock_);
    if (call_) return false;
    call_ = std::move(call);
    done_.store(false);
    changed_.notify_all();
    return true;
  }
  bool Done() const { return done_.load(); }
  void Join() {
    std::unique_lock<std::mutex> lock(lock_);
    changed_.wait(lock, [this] { return !call_; });
  }

 private:
  void Main() {
    std::unique_lock<std::mutex> lock(lock_);
    for (;;) {
      changed_.wait(lock, [this] { return static_cast<bool>(call_); });
      std::function<void()> call = call_;
      lock.unlock();
      call();
      // What the call holds (its engine) goes before the call counts as done.
      call = nullptr;
      lock.lock();
      call_ = nullptr;
      done_.store(true);
      changed_.notify_all();
    }
  }

  std::mutex lock_;
  std::condition_variable changed_;
  std::function<void()> call_;  // the call under way, empty between calls
  std::atomic<bool> done_{true};
};

// Lets the engine's threads go on until each of them waits: on the clock, for the reactor's news
// (an idle thread of the pool) or for nothing (a caller done). Seen from outside, so looked at
// twice; a wait that ends too early only lets the script go on sooner, as a real wait would.
void Quiesce(Peer& peer, const ipc2_testing::ManualClock& clock, const ipc2::ServingPool& pool,
             const LocalCaller* callers) {
  const auto giveUp = std::chrono::steady_clock::now() + 10ms;
  for (int calm = 0; calm < 2 && std::chrono::steady_clock::now() < giveUp;) {
    peer.Take(0ms);
    unsigned int busy = pool.Threads() - pool.IdleThreads();
    for (unsigned int i = 0; i < kCallers; ++i) busy += callers[i].Done() ? 0 : 1;
    calm = busy <= clock.Sleepers() ? calm + 1 : 0;
    std::this_thread::yield();
  }
  peer.Take(0ms);
}

enum class Op {
  Request,          // peer: id choice, chain choice, length, payload
  Answer,           // peer: index of the engine's request, kind
  AnswerJunk,       // peer: id choice, kind, length, payload
  ProtocolFault,    // peer: a hello, a join or a frame of unknown kind
  Oversized,        // peer: a request one byte above the frame limit
  PeerClose,
  Call,             // this end: which caller
  Post,
  Close,
  Settle,           // moves the engine's clock on by a few milliseconds
  kCount
};

FrameKind AnswerKind(std::uint8_t choice) {
  const FrameKind kinds[] = {FrameKind::Reply, FrameKind::Error, FrameKind::Declined};
  return kinds[choice % 3];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > 4096) return 0;
  fuzz_support::SilenceReports();
  // One for the process: the reactor's timers may still hold it as an engine of the last input goes.
  static const auto clock =
      new std::shared_ptr<ipc2_testing::ManualClock>(std::make_shared<ipc2_testing::ManualClock>());
  // The process's pool, made here first, on the script's clock too. What one input makes, it
  // ends: the threads beyond the pool's bound, and its tick, which would otherwise run out in
  // the next input (a timer or a thread made in one input and gone in another looks to the fuzzer
  // like a leak, which it then looks for at length). Its threads within the bound end only after
  // the idle time.
  static ipc2::ServingPool& pool = ipc2::ServingPool::Process([] {
    ipc2::ServingPool::Settings settings;
    settings.threads = kPoolThreads;
    settings.clock = *clock;
    return settings;
  }());
  Script script(data, size);
  const std::uint8_t setup = script.Next();

  ipc2::CallEngine::Options options;
  options.frameLimit = kFrameLimit;
  options.requestLimit = kRequestLimit;
  options.serveThreads = 1 + (setup & 3u);
  options.idleWatch = (setup & 4u) == 0;
  options.queueLimit = (setup & 16u) != 0 ? 64 : 0;
  options.peer = "the script";
  options.clock = *clock;
  auto channel = std::make_unique<ipc2::MemoryFrameChannel>(kFrameLimit, ipc2::CallerIdentity{}, *clock);
  Peer peer(channel->Far());
  auto receiver = std::make_shared<ScriptReceiver>();
  auto engine = std::make_shared<ipc2::CallEngine>(std::move(channel), options);
  receiver->SetEngine(engine);
  engine->Attach(receiver, (setup & 8u) != 0 ? receiver : nullptr);
  engine->Start(nullptr);

  static LocalCaller* const callers = new LocalCaller[kCallers];
  unsigned int calls[kCallers] = {};
  unsigned int posts = 0;
  std::uint32_t nextPeerId = 1;
  std::uint32_t lastPeerId = 1;
  const auto scriptEnd = (*clock)->Now() + 1s;
  // Each operation but a post (which this thread writes, and which asks nothing of the engine's
  // threads) and a settle (which has let them go on already) is followed by what it makes them do.
  bool settled = true;
  while (!script.AtEnd() && (*clock)->Now() < scriptEnd) {
    if (!settled) Quiesce(peer, **clock, pool, callers);
    settled = false;
    switch (static_cast<Op>(script.Next() % static_cast<unsigned>(Op::kCount))) {
      case Op::Request: {
        std::uint8_t idChoice = script.Next();
        std::uint32_t id = 0;
        switch (idChoice % 5) {
          case 0:
            break;  // wants no answer
          case 1:
            id = lastPeerId;  // again
            break;
          case 2:
            id = kPosted | script.Next();
            break;
          case 3:
            id = nextPeerId++;
            break;
          default:
            id = script.Next32();
        }
        if (id != 0) lastPeerId = id;
        std::uint8_t chainChoice = script.Next();
        std::uint32_t chain = 0;
        switch (chainChoice % 4) {
          case 0:
            break;
          case 1:
            chain = peer.OutstandingId(script.Next());  // a call of the engine, waiting or given up
            break;
          case 2:
            chain = kJunk | script.Next();
            break;
          default:
            chain = script.Next32();
        }
        std::string payload = script.Bytes(script.Next() % 24);
        peer.FeedRequest(id, chain, payload);
        break;
      }
      case Op::Answer: {
        std::uint8_t index = script.Next();
        FrameKind kind = AnswerKind(script.Next());
        // Nothing to answer yet: time passes as the script waits for a request.
        if (peer.Outstanding() == 0) {
          (*clock)->Advance(10ms);
          Quiesce(peer, **clock, pool, callers);
        }
        peer.AnswerOutstanding(index, kind);
        break;
      }
      case Op::AnswerJunk: {
        std::uint8_t idChoice = script.Next();
        FrameKind kind = AnswerKind(script.Next());
        const std::uint32_t ids[] = {0, kJunk | script.Next(), kPosted | script.Next(), peer.LastAnswered()};
        std::string payload = script.Bytes(script.Next() % 16);
        peer.Feed(kind, ids[idChoice % 4], 0, payload);
        break;
      }
      case Op::ProtocolFault: {
        const FrameKind kinds[] = {FrameKind::Hello, FrameKind::Join, static_cast<FrameKind>(7), static_cast<FrameKind>(0)};
        FrameKind kind = kinds[script.Next() % 4];
        std::uint32_t id = script.Next();
        std::string payload = script.Bytes(script.Next() % 8);
        peer.Feed(kind, id, 0, payload);
        break;
      }
      case Op::Oversized:
        peer.Feed(FrameKind::Request, nextPeerId++, 0, std::string(kFrameLimit + 1, 'o'));
        break;
      case Op::PeerClose:
        peer.Close();
        break;
      case Op::Call: {
        const unsigned int which = script.Next() % kCallers;
        LocalCaller& caller = callers[which];
        if (!caller.Done()) break;  // still in its last call
        std::string payload = "c" + std::to_string(which) + "." + std::to_string(calls[which]++);
        std::size_t before = peer.Outstanding();
        caller.Start([engine, payload] { CallAndCheck(*engine, payload); });
        // Lets the request leave before the script goes on, so that answers can find it.
        for (int look = 0; look < 10 && peer.Outstanding() == before && !caller.Done(); ++look) {
          peer.Take(10ms);
        }
        break;
      }
      case Op::Post:
        engine->Post(StreamOf("p" + std::to_string(posts++)));
        settled = true;
        break;
      case Op::Close:
        engine->Close();
        break;
      case Op::Settle:
        (*clock)->Advance(std::chrono::milliseconds(1 + script.Next() % 8));
        Quiesce(peer, **clock, pool, callers);
        settled = true;
        break;
      case Op::kCount:
        break;
    }
  }

  // The end: both sides close, every thread leaves, and what was written last is checked too.
  peer.Close();
  engine->Close();
  for (unsigned int i = 0; i < kCallers; ++i) callers[i].Join();
  std::weak_ptr<ipc2::CallEngine> gone = engine;
  engine.reset();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!gone.expired() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  FUZZ_CHECK(gone.expired());
  // The threads that blocked calls added end as soon as they find no turn (those the bound
  // allows stay), and the pool's tick, due, finds no turn to look at again.
  (*clock)->Advance(ipc2::ServingPool::kLasting);
  while ((pool.Threads() > kPoolThreads || (*clock)->Timers() > 0) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  peer.Take(0ms);
  FUZZ_CHECK(receiver->Closed() == 1);
  return 0;
}
