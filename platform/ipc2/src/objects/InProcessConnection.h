#ifndef IPC2_SRC_INPROCESSCONNECTION_H
#define IPC2_SRC_INPROCESSCONNECTION_H

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "ipc2/ConnectionHandler.h"

namespace zam::proglibs::ipc2 {

// InProcessConnection: one end of a connection whose two ends live in the same process.
// Send hands the request to the other end's Dispatch on the calling thread, so nested calls
// in both directions simply recurse.
// Lifetime: the client end keeps the server end alive; the server end refers to the client end
// weakly. When the client end dies, or either end is closed, the pair is closed: sends answer
// with an empty pointer and both ends drop their stubs.
class InProcessConnection final : public ConnectionHandler {
 public:
  struct Pair {
    std::shared_ptr<InProcessConnection> client;
    std::shared_ptr<InProcessConnection> server;
  };
  // modules: the server's module list, which numbers the modules on both ends; objectLimit: each
  // end's quota of objects (ConnectionHandler).
  static Pair MakePair(std::vector<std::string> modules, std::size_t objectLimit);

  InProcessConnection(bool isServer, std::vector<std::string> modules, std::size_t objectLimit);
  ~InProcessConnection() override;

  std::shared_ptr<ByteStream> Send(std::shared_ptr<ByteStream> request, bool waitForReply) override;
  void Close() override;
  bool IsConnected() const override;

 private:
  struct Link {
    std::atomic<bool> closed{false};
    std::weak_ptr<InProcessConnection> client;
    std::weak_ptr<InProcessConnection> server;
  };

  std::shared_ptr<InProcessConnection> Peer() const;
  void DropOwnStubs() { DropStubs(); }

  std::shared_ptr<Link> link_;
  std::shared_ptr<InProcessConnection> server_;  // set on the client end only
};

}  // namespace zam::proglibs::ipc2

#endif  // IPC2_SRC_INPROCESSCONNECTION_H
