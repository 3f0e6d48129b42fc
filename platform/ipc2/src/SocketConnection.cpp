#include "SocketConnection.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "CallChain.h"
#include "SocketChannel.h"
#include "ipc2/ByteStream.h"
#include "ipc2/Connector.h"

namespace zam::proglibs::ipc2 {

SocketConnection::SocketConnection(bool isServer, std::vector<std::string> modules,
                                   std::shared_ptr<SocketChannel> channel, std::weak_ptr<Connector> owner,
                                   unsigned int mostLanes)
    : ConnectionHandler(isServer, std::move(modules)),
      mostLanes_(std::clamp(mostLanes, 1u, TransportSettings::kMostLanes)),
      owner_(std::move(owner)) {
  lanes_[0] = std::move(channel);
}

SocketConnection::~SocketConnection() { CloseLanes(); }

namespace {

void CheckWhole(const std::shared_ptr<ByteStream>& request) {
  if (!request) throw std::invalid_argument("SocketConnection::Send: empty request");
  if (request->Size() != request->Capacity()) {
    throw std::logic_error("SocketConnection::Send: request holds " + std::to_string(request->Size()) + " of its " +
                           std::to_string(request->Capacity()) + " bytes");
  }
}

}  // namespace

std::shared_ptr<ByteStream> SocketConnection::Allocate(int size) {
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
  return LaneForCall(true).Call(std::move(request), waitForReply, boundMs);
}

void SocketConnection::SendAndForget(std::shared_ptr<ByteStream> request) {
  CheckWhole(request);
  LaneForCall(false).Post(std::move(request));
}

SocketChannel& SocketConnection::LaneForCall(bool mayOpen) {
  // Each thread goes back to the lane it used last while that is free, so that threads that
  // call at once settle on a lane each, and a lane's reader mostly wakes one caller.
  thread_local const SocketConnection* lastConnection = nullptr;
  thread_local unsigned int lastLane = 0;
  unsigned int count = laneCount_.load(std::memory_order_acquire);
  SocketChannel* quietest = nullptr;
  unsigned int quietestIndex = 0;
  for (unsigned int i = 0; i < count; ++i) {
    if (CallChain::Current(lanes_[i].get()) != 0) return *lanes_[i];
  }
  if (lastConnection == this && lastLane < count && lanes_[lastLane]->Calling() == 0) return *lanes_[lastLane];
  for (unsigned int i = 0; i < count; ++i) {
    SocketChannel* lane = lanes_[i].get();
    if (quietest == nullptr || lane->Calling() < quietest->Calling()) {
      quietest = lane;
      quietestIndex = i;
    }
    if (quietest->Calling() == 0) break;
  }
  lastConnection = this;
  lastLane = quietestIndex;
  if (!mayOpen || quietest->Calling() == 0 || !opener_ || count >= mostLanes_ || openingFailed_.load() ||
      ended_.load()) {
    return *quietest;
  }
  // Every lane is busy: this thread opens one more, and calls on it. Others meanwhile go on
  // the lanes there are.
  if (opening_.exchange(true)) return *quietest;
  std::shared_ptr<SocketChannel> lane = opener_(std::static_pointer_cast<SocketConnection>(shared_from_this()));
  SocketChannel* chosen = quietest;
  if (!lane) {
    openingFailed_.store(true);  // a server that takes no more is not asked again
  } else if (AddLane(lane)) {
    chosen = lane.get();
    lastLane = count;
  } else {
    lane->Close();
  }
  opening_.store(false);
  return *chosen;
}

bool SocketConnection::AddLane(std::shared_ptr<SocketChannel> lane, std::shared_ptr<UserConnections::Slot> slot) {
  std::lock_guard<std::mutex> guard(laneLock_);
  unsigned int count = laneCount_.load(std::memory_order_relaxed);
  if (ended_.load() || count >= mostLanes_) return false;
  if (slot) userSlots_.push_back(std::move(slot));
  lanes_[count] = std::move(lane);
  laneCount_.store(count + 1, std::memory_order_release);
  return true;
}

void SocketConnection::CloseLanes() {
  unsigned int count = 0;
  {
    std::lock_guard<std::mutex> guard(laneLock_);
    count = laneCount_.load(std::memory_order_relaxed);
  }
  // Without the lock: closing a lane tells this connection (ChannelClosed), which closes them all.
  for (unsigned int i = 0; i < count; ++i) lanes_[i]->Close();
}

void SocketConnection::Close() { CloseLanes(); }

bool SocketConnection::IsConnected() const { return !ended_.load() && lanes_[0]->IsOpen(); }

void SocketConnection::HoldUserSlot(std::shared_ptr<UserConnections::Slot> slot) {
  std::lock_guard<std::mutex> guard(laneLock_);
  if (!ended_.load()) userSlots_.push_back(std::move(slot));
}

void SocketConnection::ChannelClosed() {
  std::vector<std::shared_ptr<UserConnections::Slot>> slots;
  {
    // No lane is added once the connection has ended, so that CloseLanes reaches every one.
    std::lock_guard<std::mutex> guard(laneLock_);
    if (ended_.exchange(true)) return;
    slots.swap(userSlots_);
  }
  CloseLanes();
  slots.clear();
  DropStubs();
  if (!announced_.load()) return;
  if (std::shared_ptr<Connector> owner = owner_.lock()) owner->Disconnected(shared_from_this());
}

}  // namespace zam::proglibs::ipc2
