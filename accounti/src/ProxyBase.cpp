#include "accounti/ProxyBase.h"

#include <string>

#include "Report.h"
#include "RequestHeader.h"

namespace zam::iface::accounti {

namespace ipc2 = zam::proglibs::ipc2;

ProxyBase::ProxyBase(const ProxyDescriptor& descriptor, int objectId, std::shared_ptr<ipc2::ConnectionHandler> connection)
    : descriptor_(descriptor),
      objectId_(objectId),
      connection_(std::move(connection)),
      moduleId_(connection_->GetModuleId("accounti")) {}

ProxyBase::~ProxyBase() {
  try {
    Release();
  } catch (...) {
    // A destructor must not throw; a release that cannot be sent leaves nothing to undo here.
  }
}

std::shared_ptr<ipc2::ConnectionHandler> ProxyBase::GetConnectionHandler() { return connection_; }

void ProxyBase::IncreaseReferenceCount() {
  std::lock_guard<std::mutex> guard(countLock_);
  ++referenceCount_;
}

void ProxyBase::Release() {
  // Out of the table first, so that the id decodes to a new proxy from now on, whatever becomes
  // of the release: each hand-out is then counted either here, before the count is read, or
  // by the new proxy.
  connection_->ForgetProxy(objectId_, this);
  int count = 0;
  {
    // Release is public: a caller may release early, while the runtime still hands this
    // proxy out.
    std::lock_guard<std::mutex> guard(countLock_);
    if (released_) return;
    released_ = true;
    count = referenceCount_;
  }
  try {
    std::shared_ptr<ipc2::ByteStream> request = connection_->Allocate(kRequestHeaderSize + 4);
    WriteRequestHeader(request, objectId_, moduleId_, descriptor_.releaseId, connection_);
    PrimitiveMarshaller<int>::Encode(request, count, connection_);
    // The far end answers as it always has, and nobody waits for that answer: the thread that
    // let go of a proxy (often one that serves other peers) must never wait for this one.
    connection_->SendAndForget(std::move(request));
  } catch (const std::exception&) {
    // A release that cannot be sent (the connection is gone) leaves nothing to undo: the far
    // end drops its stubs with the connection.
  }
}

void ProxyBase::ReportCallFailed(const MethodInfo& method, const char* reason) const {
  std::string text = std::string("The call '") + descriptor_.interfaceName + "." + method.name + "' failed: " + reason;
  std::string function = std::string("zam::iface::accounti::") + descriptor_.className + "::" + method.name;
  ACCOUNTI_REPORT_FATAL(descriptor_.path, function.c_str(), "%s", text.c_str());
}

void ProxyBase::ReportConnectionLost(const MethodInfo& method) const {
  std::string text = std::string("The connection was lost unexpectedly during method call but '") +
                     descriptor_.interfaceName + "." + method.name + "' has a return value or out params!";
  std::string function = std::string("zam::iface::accounti::") + descriptor_.className + "::" + method.name;
  ACCOUNTI_REPORT_FATAL(descriptor_.path, function.c_str(), "%s", text.c_str());
}

}  // namespace zam::iface::accounti
