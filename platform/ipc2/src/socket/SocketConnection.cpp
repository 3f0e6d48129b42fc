#include "SocketConnection.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "CallChain.h"
#include "CallEngine.h"
#include "MessageBuffers.h"
#include "ipc2/ByteStream.h"
#include "ipc2/IReceiver.h"

namespace zam::proglibs::ipc2 {

SocketConnection::SocketConnection(bool isServer, std::vector<std::string> modules, std::shared_ptr<CallEngine> lane,
                                   std::weak_ptr<IReceiver> owner, unsigned int mostLanes, std::size_t objectLimit)
    : ConnectionHandler(isServer, std::move(modules), objectLimit),
      mostLanes_(std::clamp(mostLanes, 1u, TransportSettings::kMostLanes)),
      owner_(std::move(owner)),
      seats_(std::make_shared<ServingPool::Seats>()) {
  lane->ShareSeats(seats_);
  lanes_[0] = std::move(lane);
}

SocketConnection::~SocketConnection() {
  closing_.store(true);
  CloseLanes();
}

namespace {

[[noreturn]] __attribute__((noinline, cold)) void RefuseIncomplete(const std::shared_ptr<ByteStream>& request) {
  if (!request) throw std::invalid_argument("SocketConnection::Send: empty request");
  throw std::logic_error("SocketConnection::Send: request holds " + std::to_string(request->Size()) + " of its " +
                         std::to_string(request->Capacity()) + " bytes");
}

// Every send checks this: the refusal's texts are built apart.
inline void CheckWhole(const std::shared_ptr<ByteStream>& request) {
  if (!request || request->Size() != request->Capacity()) RefuseIncomplete(request);
}

}  // namespace

std::shared_ptr<ByteStream> SocketConnection::Allocate(int size) {
  if (size == 0) return MessageBuffers::EmptyMessage();
  // A reply or request too large for one frame would be refused once written: refuse it before
  // its bytes exist, so that a small request cannot make this end build a huge message.
  unsigned int limit = lanes_[0]->FrameLimit();
  if (size >= 0 && static_cast<unsigned int>(size) > limit) {
    throw std::length_error("a message of " + std::to_string(size) + " bytes exceeds the frame limit of " +
                            std::to_string(limit) + " bytes (IPC2_FRAME_LIMIT)");
  }
  return ConnectionHandler::Allocate(size);
}

std::shared_ptr<ByteStream> SocketConnection::Send(std::shared_ptr<ByteStream> request, bool waitForReply) {
  CheckWhole(request);
  int boundMs = waitForReply && firstCallMs_.load(std::memory_order_relaxed) != 0 ? firstCallMs_.exchange(0) : 0;
  // The handshake, still part of connecting, opens no lane.
  return LaneForCall(boundMs == 0).Call(std::move(request), waitForReply, boundMs);
}

void SocketConnection::SendAndForget(std::shared_ptr<ByteStream> request) {
  CheckWhole(request);
  // A client posts on the first lane, whose watcher reads the answer: on a calling lane it
  // would wait for the next call there, and enough of them would fill the socket.
  (IsServer() ? LaneForCall(false) : *lanes_[0]).Post(std::move(request));
}

namespace {

// What LaneForCall keeps per thread: the lane it chose last, and how many requests of any
// connection the thread is serving. A lane's engine marks the call it serves (CallChain) only
// while it is in Receive, so a thread that serves nothing has no chain on any lane and need not
// look for one: a plain call then reads this and no more of the thread's storage. In the static
// thread storage, so that reaching it is one load.
struct LaneMemory {
  const SocketConnection* lastConnection;
  unsigned int lastLane;
  unsigned int serving;
};
__attribute__((tls_model("initial-exec"))) thread_local LaneMemory laneMemory{};

}  // namespace

std::shared_ptr<ByteStream> SocketConnection::Receive(std::shared_ptr<ByteStream> request) {
  return Serve(std::move(request), shared_from_this());
}

inline std::shared_ptr<ByteStream> SocketConnection::Serve(std::shared_ptr<ByteStream> request,
                                                           const std::shared_ptr<ConnectionHandler>& self) {
  struct Serving {
    Serving() { ++laneMemory.serving; }
    ~Serving() { --laneMemory.serving; }
  } serving;
  return Dispatch(std::move(request), self);
}

class SocketConnection::Holder final : public CallReceiver {
 public:
  explicit Holder(const std::shared_ptr<SocketConnection>& connection)
      : connection_(*connection), lent_(connection.get(), [owner = connection](ConnectionHandler*) {}) {}
  std::shared_ptr<ByteStream> Receive(std::shared_ptr<ByteStream> request) override {
    return connection_.Serve(std::move(request), lent_);
  }
  void EngineClosed() override { connection_.EngineClosed(); }

 private:
  SocketConnection& connection_;
  // The lane's own owner of connection_, with a count of its own: the stub of each request gets
  // a copy (and may keep it, which keeps the end as its other owners do), counted on this lane's
  // line, not on the end's, which the threads serving every lane of it would share.
  const std::shared_ptr<ConnectionHandler> lent_;
};

std::shared_ptr<CallReceiver> SocketConnection::LaneHolder() {
  return std::make_shared<Holder>(std::static_pointer_cast<SocketConnection>(shared_from_this()));
}

CallEngine& SocketConnection::LaneForCall(bool mayOpen) {
  unsigned int count = laneCount_.load(std::memory_order_acquire);
  LaneMemory& memory = laneMemory;
  if (memory.serving != 0) {
    for (unsigned int i = 0; i < count; ++i) {
      if (CallChain::Current(lanes_[i].get()) != 0) return *lanes_[i];
    }
  }
  // The client watches the first lane for the server's own calls.
  if (IsServer()) return *lanes_[0];
  // Each thread goes back to the calling lane it used last while that is free, so that threads
  // that call at once settle on a lane each, and a lane's reader mostly wakes one caller. Before
  // the first lane, too: a thread whose calls overlapped others' keeps its lane rather than hop
  // to the first one whenever it finds itself alone for a moment, which would leave the lane's
  // serving thread spinning where its caller has gone.
  unsigned int lastLane = memory.lastLane;
  if (memory.lastConnection == this && lastLane > 0 && lastLane < count && lanes_[lastLane]->Calling() == 0) {
    return *lanes_[lastLane];
  }
  // A lone caller over shared memory: the first lane's watch stays armed as it reads its reply
  // there, and the connection needs no socket more.
  if (firstLaneCalls_) {
    bool alone = true;
    for (unsigned int i = 0; i < count && alone; ++i) alone = lanes_[i]->Calling() == 0;
    if (alone) return *lanes_[0];
  }
  CallEngine* chosen = nullptr;
  unsigned int chosenIndex = 0;
  for (unsigned int i = 1; i < count; ++i) {
    if (chosen == nullptr || lanes_[i]->Calling() < chosen->Calling()) {
      chosen = lanes_[i].get();
      chosenIndex = i;
    }
    if (chosen->Calling() == 0) break;
  }
  if ((chosen == nullptr || chosen->Calling() > 0) && mayOpen) {
    if (unsigned int opened = OpenLane()) {
      chosen = lanes_[opened].get();
      chosenIndex = opened;
    }
  }
  // No calling lane, or all busy: the first lane, when it is quieter.
  if (chosen == nullptr || (chosen->Calling() > 0 && lanes_[0]->Calling() < chosen->Calling())) {
    chosen = lanes_[0].get();
    chosenIndex = 0;
  }
  memory.lastConnection = this;
  memory.lastLane = chosenIndex;
  return *chosen;
}

unsigned int SocketConnection::OpenLane() {
  if (!opener_ || laneCount_.load(std::memory_order_acquire) >= mostLanes_ || openingFailed_.load() ||
      ended_.load()) {
    return 0;
  }
  // One thread opens at a time; others meanwhile go on the lanes there are.
  if (opening_.exchange(true)) return 0;
  std::shared_ptr<CallEngine> lane = opener_(std::static_pointer_cast<SocketConnection>(shared_from_this()));
  unsigned int opened = 0;
  if (!lane) {
    openingFailed_.store(true);  // a server that takes no more is not asked again
  } else {
    opened = Append(lane, nullptr);
    if (opened == 0) lane->Close();
  }
  opening_.store(false);
  return opened;
}

bool SocketConnection::AddLane(std::shared_ptr<CallEngine> lane, std::shared_ptr<UserConnections::Slot> slot,
                               bool reserved) {
  return Append(std::move(lane), std::move(slot), reserved) != 0;
}

unsigned int SocketConnection::ReserveLane(unsigned int most) {
  std::lock_guard<std::mutex> guard(laneLock_);
  unsigned int count = laneCount_.load(std::memory_order_relaxed);
  if (ended_.load() || count + reservedLanes_ >= std::min(most, mostLanes_)) return 0;
  ++reservedLanes_;
  return ++lanesNumbered_;
}

void SocketConnection::ReleaseLane() {
  std::lock_guard<std::mutex> guard(laneLock_);
  --reservedLanes_;
}

unsigned int SocketConnection::Append(std::shared_ptr<CallEngine> lane, std::shared_ptr<UserConnections::Slot> slot,
                                      bool reserved) {
  std::lock_guard<std::mutex> guard(laneLock_);
  if (reserved) --reservedLanes_;
  unsigned int count = laneCount_.load(std::memory_order_relaxed);
  if (ended_.load() || count + reservedLanes_ >= mostLanes_) return 0;
  if (slot) userSlots_.push_back(std::move(slot));
  lane->ShareSeats(seats_);
  lanes_[count] = std::move(lane);
  laneCount_.store(count + 1, std::memory_order_release);
  return count;
}

void SocketConnection::CloseLanes() {
  unsigned int count = 0;
  {
    std::lock_guard<std::mutex> guard(laneLock_);
    count = laneCount_.load(std::memory_order_relaxed);
  }
  // Without the lock: closing a lane tells this connection (EngineClosed), which closes them all.
  for (unsigned int i = 0; i < count; ++i) lanes_[i]->Close();
}

void SocketConnection::EndLanes() {
  unsigned int count = laneCount_.load(std::memory_order_acquire);
  // Without the lock: a lane that has nothing left tells this connection at once.
  for (unsigned int i = 0; i < count; ++i) lanes_[i]->End();
}

void SocketConnection::Close() {
  closing_.store(true);
  CloseLanes();
}

bool SocketConnection::IsConnected() const { return !ended_.load() && lanes_[0]->IsOpen(); }

void SocketConnection::HoldUserSlot(std::shared_ptr<UserConnections::Slot> slot) {
  std::lock_guard<std::mutex> guard(laneLock_);
  if (!ended_.load()) userSlots_.push_back(std::move(slot));
}

void SocketConnection::EngineClosed() {
  std::vector<std::shared_ptr<UserConnections::Slot>> slots;
  bool first = false;
  {
    // No lane is added once the connection has ended, so that CloseLanes reaches every one.
    std::lock_guard<std::mutex> guard(laneLock_);
    first = !ended_.exchange(true);
    if (first) slots.swap(userSlots_);
  }
  if (first) {
    if (closing_.load()) {
      CloseLanes();
    } else {
      EndLanes();
    }
  }
  slots.clear();
  // Each lane tells once it has served what it took; the last one to finish drops the stubs.
  // A lane tells after it counts as finished, so that of two that finish at once one sees both.
  unsigned int count = laneCount_.load(std::memory_order_acquire);
  for (unsigned int i = 0; i < count; ++i) {
    if (!lanes_[i]->Finished()) return;
  }
  if (stubsDropped_.exchange(true)) return;
  DropStubs();
  if (!announced_.load()) return;
  if (std::shared_ptr<IReceiver> owner = owner_.lock()) owner->Disconnected(shared_from_this());
}

}  // namespace zam::proglibs::ipc2
