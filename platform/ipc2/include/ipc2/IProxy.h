#ifndef IPC2_IPROXY_H
#define IPC2_IPROXY_H

#include <memory>

#include "ipc2/Api.h"
#include "ipc2/NonCopyable.h"

namespace zam::proglibs::ipc2 {

class ConnectionHandler;

// IProxy: the far end of one remote object on one connection. Its owners are the callers; the
// connection's proxy table only refers to it, so that it dies with its last caller-held owner.
class IPC2_API IProxy : public NonCopyable {
 public:
  IProxy();
  virtual ~IProxy();

  virtual std::shared_ptr<ConnectionHandler> GetConnectionHandler() = 0;
  // Called by the runtime each time GetOrCreateProxy hands this existing proxy out again.
  virtual void IncreaseReferenceCount() = 0;
  // Gives the remote object back: one release message carrying the count.
  virtual void Release() = 0;
};

}  // namespace zam::proglibs::ipc2

#endif  // IPC2_IPROXY_H
