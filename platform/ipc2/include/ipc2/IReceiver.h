#ifndef IPC2_IRECEIVER_H
#define IPC2_IRECEIVER_H

#include <memory>
#include <string>

#include "ipc2/Api.h"

namespace zam::proglibs::ipc2 {

class ByteStream;
class ConnectionHandler;

// IReceiver: what the runtime tells the owner of connections. Called on runtime threads without
// any runtime lock held.
class IPC2_API IReceiver {
 public:
  virtual ~IReceiver();
  // Part of the receiver's shape, which modules built against it keep: this runtime never
  // calls it, and Connector's does nothing. The calls a server carries are seen through its
  // call monitor beside its socket instead (IPC2_CALL_MONITOR).
  virtual void LogCall(const std::string& call) = 0;
  // A message that addresses no object of the connection; returns the reply or empty.
  virtual std::shared_ptr<ByteStream> Receive(std::shared_ptr<ByteStream> message,
                                              std::shared_ptr<ConnectionHandler> connection) = 0;
  // A connection of this owner has ended.
  virtual void Disconnected(std::shared_ptr<ConnectionHandler> connection) = 0;
};

}  // namespace zam::proglibs::ipc2

#endif  // IPC2_IRECEIVER_H
