#ifndef ACCOUNTI_SRC_REFERENCECODEC_H
#define ACCOUNTI_SRC_REFERENCECODEC_H

#include <memory>
#include <stdexcept>
#include <string>

#include <ipc2/ByteStream.h>
#include <ipc2/ConnectionHandler.h>
#include <ipc2/IProxy.h>
#include <ipc2/IStub.h>

#include "Report.h"
#include "accounti/PrimitiveMarshaller.h"
#include "accounti/ReferenceMarshaller.h"

namespace zam::iface::accounti {

// ReferenceTraits<I>: what the one reference design needs to know of interface I. Each
// interface's marshaller unit specialises it with its stub and proxy classes, its type name,
// its home side, and the path, function and text of its decode report, and then instantiates
// ReferenceMarshaller<I>.
template <class I>
struct ReferenceTraits;

namespace ipc2 = zam::proglibs::ipc2;

template <class I>
int ReferenceMarshaller<I>::SizeOf(std::shared_ptr<I>) {
  return 4;
}

template <class I>
void ReferenceMarshaller<I>::Encode(std::shared_ptr<ipc2::ByteStream> stream, std::shared_ptr<I> reference,
                                    std::shared_ptr<ipc2::ConnectionHandler> connection) {
  using Traits = ReferenceTraits<I>;
  using Stub = typename Traits::Stub;
  using Proxy = typename Traits::Proxy;
  if (!reference) {
    throw std::invalid_argument(std::string("an empty ") + Traits::kTypeName + " reference has no wire form");
  }
  int objectId = 0;
  if (connection->IsServer() == Traits::kHomeIsServer) {
    std::shared_ptr<ipc2::IStub> stub = connection->GetOrCreateStub(
        static_cast<void*>(reference.get()), Traits::kTypeName,
        [reference, connection](int id) -> std::shared_ptr<ipc2::IStub> {
          return std::make_shared<Stub>(reference, id, connection);
        });
    objectId = stub->GetObjectId();
  } else {
    // A proxy goes back as the id it already carries: no message, no count changes.
    auto* proxy = dynamic_cast<Proxy*>(reference.get());
    if (proxy == nullptr) {
      throw std::invalid_argument(std::string("only a proxy of ") + Traits::kTypeName +
                                  " can be sent from this end of the connection");
    }
    objectId = proxy->GetObjectId();
  }
  PrimitiveMarshaller<int>::Encode(std::move(stream), objectId, std::move(connection));
}

template <class I>
std::shared_ptr<I> ReferenceMarshaller<I>::Decode(std::shared_ptr<ipc2::ByteStream> stream,
                                                  std::shared_ptr<ipc2::ConnectionHandler> connection) {
  using Traits = ReferenceTraits<I>;
  using Stub = typename Traits::Stub;
  using Proxy = typename Traits::Proxy;
  std::shared_ptr<I> result;
  int objectId = PrimitiveMarshaller<int>::Decode(stream, connection);
  if (connection->IsServer() == Traits::kHomeIsServer) {
    if (auto stub = std::dynamic_pointer_cast<Stub>(connection->GetStub(objectId))) result = stub->GetImplementation();
  } else {
    std::shared_ptr<ipc2::IProxy> proxy =
        connection->GetOrCreateProxy(objectId, [objectId, connection]() -> std::shared_ptr<ipc2::IProxy> {
          return std::make_shared<Proxy>(objectId, connection);
        });
    result = std::dynamic_pointer_cast<I>(proxy);
  }
  if (!result) ACCOUNTI_MODULE_REPORT_FATAL(Traits::kReportName, Traits::kPath, Traits::kDecodeFunction,
                                            Traits::kDecodeFailure);
  return result;
}

}  // namespace zam::iface::accounti

#endif  // ACCOUNTI_SRC_REFERENCECODEC_H
