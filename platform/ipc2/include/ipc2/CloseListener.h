#ifndef IPC2_CLOSELISTENER_H
#define IPC2_CLOSELISTENER_H

#include "ipc2/Api.h"

namespace zam::proglibs::ipc2 {

// CloseListener: told once when a connection ends (see ConnectionHandler::AddCloseListener), so
// that whoever keeps something for that connection can let go of it at once instead of at its
// next use. ConnectionClosed runs on the runtime thread that saw the end, with no runtime lock
// held; it must return soon and must not wait for the peer.
class IPC2_API CloseListener {
 public:
  CloseListener();
  virtual ~CloseListener();
  CloseListener(const CloseListener&) = delete;
  CloseListener& operator=(const CloseListener&) = delete;

  virtual void ConnectionClosed() = 0;
};

}  // namespace zam::proglibs::ipc2

#endif  // IPC2_CLOSELISTENER_H
