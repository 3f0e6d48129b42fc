#ifndef IPC2_SRC_SOCKETCONNECTION_H
#define IPC2_SRC_SOCKETCONNECTION_H

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "UserConnections.h"
#include "ipc2/ConnectionHandler.h"

namespace zam::proglibs::ipc2 {

class Connector;
class SocketChannel;

// SocketConnection: one end of a connection between two processes over a Unix stream socket;
// SocketChannel does the work, this class is what the rest of the runtime sees.
//
// Send: the calling thread blocks until its own reply has come; any number of threads may
// send at once. An empty reply means the connection is lost (or the call timed out); a failure
// on the far end throws RemoteError and leaves the connection usable.
// Lifetime: a client end is owned by its users (proxies, stubs) and closes the connection when
// the last of them lets go. A server end lives while the connection is open. Either end drops
// its stubs, releasing their implementations, when the connection ends.
class SocketConnection final : public ConnectionHandler {
 public:
  // owner: the registered connector of a server end, told when the connection ends.
  SocketConnection(bool isServer, std::vector<std::string> modules, std::shared_ptr<SocketChannel> channel,
                   std::weak_ptr<Connector> owner);
  ~SocketConnection() override;

  std::shared_ptr<ByteStream> Send(std::shared_ptr<ByteStream> request, bool waitForReply) override;
  void Close() override;
  bool IsConnected() const override;

  // A server end whose client the connector was told of (ClientConnected); only such an end
  // tells it of its end (Disconnected).
  void Announced() { announced_.store(true); }
  // Called by the channel, once, when the connection has ended.
  void ChannelClosed();
  // A server end's place in its user's connection quota, given up when the connection ends.
  void HoldUserSlot(std::unique_ptr<UserConnections::Slot> slot);

 private:
  const std::shared_ptr<SocketChannel> channel_;
  const std::weak_ptr<Connector> owner_;
  std::atomic<bool> announced_{false};
  std::mutex slotLock_;
  std::unique_ptr<UserConnections::Slot> userSlot_;
};

}  // namespace zam::proglibs::ipc2

#endif  // IPC2_SRC_SOCKETCONNECTION_H
