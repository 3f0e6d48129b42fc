#ifndef ACCOUNTI_REFERENCEMARSHALLER_H
#define ACCOUNTI_REFERENCEMARSHALLER_H

#include <memory>

#include <ipc2/ByteStream.h>
#include <ipc2/ConnectionHandler.h>

#include "accounti/Api.h"

namespace zam::iface::accounti {

// ReferenceMarshaller<I>: the wire form of a reference to interface I, its 4-byte object id.
// On I's home side (the end where its implementations live) encoding exports the object
// through a stub of the connection, and decoding resolves an id to the exported object itself;
// on the far side decoding gives the connection's proxy of the id, and encoding a proxy writes
// the id it carries. An id that names nothing of I on this end is reported through kiv and
// decodes to an empty reference. An empty reference, or on the far side an object that is not a
// proxy of I, has no wire form: Encode throws std::invalid_argument.
// Threads: any; the connection's tables do the locking.
template <class I>
class ACCOUNTI_API ReferenceMarshaller {
 public:
  static int SizeOf(std::shared_ptr<I> reference);
  static void Encode(std::shared_ptr<zam::proglibs::ipc2::ByteStream> stream, std::shared_ptr<I> reference,
                     std::shared_ptr<zam::proglibs::ipc2::ConnectionHandler> connection);
  static std::shared_ptr<I> Decode(std::shared_ptr<zam::proglibs::ipc2::ByteStream> stream,
                                   std::shared_ptr<zam::proglibs::ipc2::ConnectionHandler> connection);
};

}  // namespace zam::iface::accounti

#endif  // ACCOUNTI_REFERENCEMARSHALLER_H
