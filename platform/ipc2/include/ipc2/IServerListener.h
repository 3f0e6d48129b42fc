#ifndef IPC2_ISERVERLISTENER_H
#define IPC2_ISERVERLISTENER_H

#include <memory>

#include "ipc2/Api.h"

namespace zam::proglibs::ipc2 {

class ConnectionHandler;

namespace Ipc {

// IServerListener: what the runtime tells a registered server. Called on runtime threads without
// any runtime lock held.
class IPC2_API IServerListener {
 public:
  virtual ~IServerListener();
  // A client has connected; its root stub is already installed.
  virtual void ClientConnected(std::shared_ptr<ConnectionHandler> connection) = 0;
  // The registration has ended.
  virtual void Disconnected() = 0;
};

}  // namespace Ipc
}  // namespace zam::proglibs::ipc2

#endif  // IPC2_ISERVERLISTENER_H
