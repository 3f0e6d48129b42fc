#include "SocketConnection.h"

#include <stdexcept>
#include <string>

#include "SocketChannel.h"
#include "ipc2/ByteStream.h"
#include "ipc2/Connector.h"

namespace zam::proglibs::ipc2 {

SocketConnection::SocketConnection(bool isServer, std::vector<std::string> modules,
                                   std::shared_ptr<SocketChannel> channel, std::weak_ptr<Connector> owner)
    : ConnectionHandler(isServer, std::move(modules)), channel_(std::move(channel)), owner_(std::move(owner)) {}

SocketConnection::~SocketConnection() { channel_->Close(); }

std::shared_ptr<ByteStream> SocketConnection::Send(std::shared_ptr<ByteStream> request, bool waitForReply) {
  if (!request) throw std::invalid_argument("SocketConnection::Send: empty request");
  if (request->Size() != request->Capacity()) {
    throw std::logic_error("SocketConnection::Send: request holds " + std::to_string(request->Size()) + " of its " +
                           std::to_string(request->Capacity()) + " bytes");
  }
  return channel_->Call(std::move(request), waitForReply);
}

void SocketConnection::Close() { channel_->Close(); }

bool SocketConnection::IsConnected() const { return channel_->IsOpen(); }

void SocketConnection::HoldUserSlot(std::unique_ptr<UserConnections::Slot> slot) {
  std::lock_guard<std::mutex> guard(slotLock_);
  userSlot_ = std::move(slot);
}

void SocketConnection::ChannelClosed() {
  {
    std::unique_ptr<UserConnections::Slot> slot;
    std::lock_guard<std::mutex> guard(slotLock_);
    slot.swap(userSlot_);
  }
  DropStubs();
  if (!announced_.load()) return;
  if (std::shared_ptr<Connector> owner = owner_.lock()) owner->Disconnected(shared_from_this());
}

}  // namespace zam::proglibs::ipc2
