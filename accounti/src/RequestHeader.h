#ifndef ACCOUNTI_SRC_REQUESTHEADER_H
#define ACCOUNTI_SRC_REQUESTHEADER_H

#include <memory>

#include <ipc2/ByteStream.h>
#include <ipc2/ConnectionHandler.h>
#include <ipc2/WireWriter.h>

#include "accounti/PrimitiveMarshaller.h"

namespace zam::iface::accounti {

// Every request begins with 9 bytes: the target's object id (int), the module id (unsigned
// char) and the method id (int). Replies have no header.
inline constexpr int kRequestHeaderSize = 9;

// The three fields in one piece of the message, in their primitive wire forms.
inline void WriteRequestHeader(const std::shared_ptr<zam::proglibs::ipc2::ByteStream>& request, int objectId,
                               unsigned char moduleId, int methodId,
                               const std::shared_ptr<zam::proglibs::ipc2::ConnectionHandler>&) {
  zam::proglibs::ipc2::WireWriter out(request->Extend(kRequestHeaderSize));
  out.Integer<int>(objectId);
  out.Integer<unsigned char>(moduleId);
  out.Integer<int>(methodId);
}

}  // namespace zam::iface::accounti

#endif  // ACCOUNTI_SRC_REQUESTHEADER_H
