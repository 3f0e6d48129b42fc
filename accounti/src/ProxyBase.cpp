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
  // Runs from the destructor, when no owner is left, so the count is read without its lock.
  if (released_) return;
  released_ = true;
  std::shared_ptr<ipc2::ByteStream> request = connection_->Allocate(kRequestHeaderSize + 4);
  WriteRequestHeader(request, objectId_, moduleId_, descriptor_.releaseId, connection_);
  PrimitiveMarshaller<int>::Encode(request, referenceCount_, connection_);
  std::shared_ptr<ipc2::ByteStream> reply = connection_->Send(std::move(request), true);
  connection_->Free(std::move(reply));
  connection_->RemoveProxy(objectId_);
}

void ProxyBase::ReportConnectionLost(const MethodInfo& method) const {
  std::string text = std::string("The connection was lost unexpectedly during method call but '") +
                     descriptor_.interfaceName + "." + method.name + "' has a return value or out params!";
  std::string function = std::string("zam::iface::accounti::") + descriptor_.className + "::" + method.name;
  ACCOUNTI_REPORT_FATAL(descriptor_.path, function.c_str(), "%s", text.c_str());
}

}  // namespace zam::iface::accounti
