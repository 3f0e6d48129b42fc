#ifndef ACCOUNTI_SERVERSESSIONMARSHALLER_H
#define ACCOUNTI_SERVERSESSIONMARSHALLER_H

#include <memory>

#include <ipc2/ByteStream.h>
#include <ipc2/ConnectionHandler.h>

#include "accounti/Api.h"
#include "accounti/CodecOf.h"
#include "accounti/IServerSession.h"

namespace zam::iface::accounti {

// The wire form of an IServerSession reference: its 4-byte object id. On the server (its home
// side) encoding exports the object through a ServerSessionStub and decoding resolves the id to
// the exported object itself; on the client decoding gives the ServerSessionProxy of the id.
// An id that names nothing of this interface is reported and decodes to an empty reference.
class ACCOUNTI_API ServerSessionMarshaller {
 public:
  static int SizeOf(std::shared_ptr<IServerSession> reference);
  static void Encode(std::shared_ptr<zam::proglibs::ipc2::ByteStream> stream, std::shared_ptr<IServerSession> reference,
                     std::shared_ptr<zam::proglibs::ipc2::ConnectionHandler> connection);
  static std::shared_ptr<IServerSession> Decode(std::shared_ptr<zam::proglibs::ipc2::ByteStream> stream,
                                                std::shared_ptr<zam::proglibs::ipc2::ConnectionHandler> connection);
};

template <> struct CodecOf<std::shared_ptr<IServerSession>> { using type = ServerSessionMarshaller; };

}  // namespace zam::iface::accounti

#endif  // ACCOUNTI_SERVERSESSIONMARSHALLER_H
