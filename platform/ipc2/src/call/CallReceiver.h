#ifndef IPC2_SRC_CALLRECEIVER_H
#define IPC2_SRC_CALLRECEIVER_H

#include <memory>

namespace zam::proglibs::ipc2 {

class ByteStream;

// CallReceiver: what a call engine hands the peer's requests to, and tells of its end: the
// object tables of a connection end (SocketConnection, a ConnectionHandler). Called on the
// engine's threads, with no engine lock held; any number of threads at once.
class CallReceiver {
 public:
  // Serves one request of the peer and returns the reply. Throws as ConnectionHandler::Dispatch
  // does: RemoteError (and any std::exception) is answered as a failure.
  virtual std::shared_ptr<ByteStream> Receive(std::shared_ptr<ByteStream> request) = 0;
  // The engine has closed, once.
  virtual void EngineClosed() = 0;

 protected:
  ~CallReceiver() = default;
};

}  // namespace zam::proglibs::ipc2

#endif  // IPC2_SRC_CALLRECEIVER_H
