#ifndef ACCOUNTI_PROXYBASE_H
#define ACCOUNTI_PROXYBASE_H

#include <memory>
#include <mutex>

#include <ipc2/ConnectionHandler.h>
#include <ipc2/IProxy.h>

#include "accounti/Api.h"
#include "accounti/MethodInfo.h"

namespace zam::iface::accounti {

// What a proxy class says of itself: the interface's name in reports, its class name, the
// source path its reports carry and the interface's release id.
struct ProxyDescriptor {
  const char* interfaceName;
  const char* className;
  const char* path;
  int releaseId;
};

// ProxyBase: what every proxy shares. An interface's proxy derives from its interface and from
// this class, and each of its methods is one Call with the method's id and arguments.
//
// Threads: any number of threads may call one proxy at once; each call blocks only its own
// thread until the reply arrives, and nothing here serialises calls. The count lock guards only
// the reference count against the runtime's increments.
// Lifetime: the proxy keeps its connection alive. When its last owner lets go, the destructor
// sends one release message carrying the reference count (the number of times the far side
// handed the object out to this end) and takes the proxy out of the connection's table.
// Lost connection: a method with a result reports it through kiv and returns the
// value-initialised result; a method without one returns quietly.
// Other failures never leave a call: a request beyond the frame limit, an argument with no
// wire form (an empty reference), a far end that could not serve the call (ipc2::RemoteError)
// and a reply that does not decode each make one report naming the method (none when the far
// end has reported it itself), and the call returns as a lost one does. Only exceptions that
// the runtime does not make pass through: std::bad_alloc, and what a ConnectionHandler of the
// user's own throws that is no std::logic_error. None leaves the destructor.
class ACCOUNTI_API ProxyBase : public zam::proglibs::ipc2::IProxy {
 public:
  int GetObjectId() const { return objectId_; }
  std::shared_ptr<zam::proglibs::ipc2::ConnectionHandler> GetConnectionHandler() override;
  void IncreaseReferenceCount() override;
  // Sends the release message once, without waiting for its answer, and forgets the proxy, so
  // that its id decodes to a new proxy from then on; later calls do nothing. Throws nothing.
  // A call made after it fails as a call to a released object does.
  void Release() override;

 protected:
  ProxyBase(const ProxyDescriptor& descriptor, int objectId,
            std::shared_ptr<zam::proglibs::ipc2::ConnectionHandler> connection);
  ~ProxyBase() override;

  // The one way a proxy calls its remote object: sizes the request from the arguments' codecs,
  // writes header and arguments, sends, and decodes a result of type R from the reply.
  template <class R, class... Args>
  R Call(const MethodInfo& method, const Args&... args);

 private:
  void ReportConnectionLost(const MethodInfo& method) const;
  void ReportCallFailed(const MethodInfo& method, const char* reason) const;

  const ProxyDescriptor& descriptor_;
  const int objectId_;
  const std::shared_ptr<zam::proglibs::ipc2::ConnectionHandler> connection_;
  const unsigned char moduleId_;
  int referenceCount_ = 1;
  bool released_ = false;
  std::mutex countLock_;
};

}  // namespace zam::iface::accounti

#endif  // ACCOUNTI_PROXYBASE_H
