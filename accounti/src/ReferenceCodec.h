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

namespace zam::iface::accounti {

// ReferenceCodec<Traits>: the one design of the four interface-reference marshallers. A
// reference travels as the object id alone. On the interface's home side it is an exported
// object (a stub found or made through the connection's table); on the far side a proxy.
// Traits give the interface, its stub and proxy classes, its type name, its home side, and
// the path, function and text of its decode report.
template <class Traits>
class ReferenceCodec {
 public:
  using Interface = typename Traits::Interface;
  using Stub = typename Traits::Stub;
  using Proxy = typename Traits::Proxy;
  using Connection = std::shared_ptr<zam::proglibs::ipc2::ConnectionHandler>;
  using Stream = std::shared_ptr<zam::proglibs::ipc2::ByteStream>;

  static int SizeOf(const std::shared_ptr<Interface>&) { return 4; }

  static void Encode(const Stream& stream, const std::shared_ptr<Interface>& reference, const Connection& connection) {
    if (!reference) {
      throw std::invalid_argument(std::string("an empty ") + Traits::kTypeName + " reference has no wire form");
    }
    int objectId = 0;
    if (connection->IsServer() == Traits::kHomeIsServer) {
      std::shared_ptr<zam::proglibs::ipc2::IStub> stub = connection->GetOrCreateStub(
          static_cast<void*>(reference.get()), Traits::kTypeName,
          [reference, connection](int id) -> std::shared_ptr<zam::proglibs::ipc2::IStub> {
            return std::make_shared<Stub>(reference, id, connection);
          });
      objectId = std::dynamic_pointer_cast<Stub>(stub)->GetObjectId();
    } else {
      // A proxy goes back as the id it already carries: no message, no count changes.
      auto* proxy = dynamic_cast<Proxy*>(reference.get());
      if (proxy == nullptr) {
        throw std::invalid_argument(std::string("only a proxy of ") + Traits::kTypeName +
                                    " can be sent from this end of the connection");
      }
      objectId = proxy->GetObjectId();
    }
    PrimitiveMarshaller<int>::Encode(stream, objectId, connection);
  }

  static std::shared_ptr<Interface> Decode(const Stream& stream, const Connection& connection) {
    std::shared_ptr<Interface> result;
    int objectId = PrimitiveMarshaller<int>::Decode(stream, connection);
    if (connection->IsServer() == Traits::kHomeIsServer) {
      if (auto stub = std::dynamic_pointer_cast<Stub>(connection->GetStub(objectId))) result = stub->GetImplementation();
    } else {
      std::shared_ptr<zam::proglibs::ipc2::IProxy> proxy =
          connection->GetOrCreateProxy(objectId, [objectId, connection]() -> std::shared_ptr<zam::proglibs::ipc2::IProxy> {
            return std::make_shared<Proxy>(objectId, connection);
          });
      result = std::dynamic_pointer_cast<Interface>(proxy);
    }
    if (!result) ACCOUNTI_REPORT_FATAL(Traits::kPath, Traits::kDecodeFunction, Traits::kDecodeFailure);
    return result;
  }
};

}  // namespace zam::iface::accounti

#endif  // ACCOUNTI_SRC_REFERENCECODEC_H
