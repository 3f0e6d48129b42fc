#ifndef ACCOUNTI_SRC_REQUESTHEADER_H
#define ACCOUNTI_SRC_REQUESTHEADER_H

#include <memory>

#include <ipc2/ByteStream.h>
#include <ipc2/ConnectionHandler.h>

#include "accounti/PrimitiveMarshaller.h"

namespace zam::iface::accounti {

// Every request begins with 9 bytes: the target's object id (int), the module id (unsigned
// char) and the method id (int). Replies have no header.
inline constexpr int kRequestHeaderSize = 9;

inline void WriteRequestHeader(const std::shared_ptr<zam::proglibs::ipc2::ByteStream>& request, int objectId,
                               unsigned char moduleId, int methodId,
                               const std::shared_ptr<zam::proglibs::ipc2::ConnectionHandler>& connection) {
  PrimitiveMarshaller<int>::Encode(request, objectId, connection);
  PrimitiveMarshaller<unsigned char>::Encode(request, moduleId, connection);
  PrimitiveMarshaller<int>::Encode(request, methodId, connection);
}

}  // namespace zam::iface::accounti

#endif  // ACCOUNTI_SRC_REQUESTHEADER_H
