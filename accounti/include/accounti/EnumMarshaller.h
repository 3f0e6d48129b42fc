#ifndef ACCOUNTI_ENUMMARSHALLER_H
#define ACCOUNTI_ENUMMARSHALLER_H

#include <memory>

#include <ipc2/ByteStream.h>
#include <ipc2/ConnectionHandler.h>

#include "accounti/AccountingBehavior.h"
#include "accounti/Api.h"
#include "accounti/CodecOf.h"
#include "accounti/DeleteResult.h"
#include "accounti/Result.h"

namespace zam::iface::accounti {

// EnumMarshaller<E>: the one wire form of the module's enumerations, the value as an int.
// Decoding does not check the value: one without a member is carried unchanged.
template <class E>
class ACCOUNTI_API EnumMarshaller {
 public:
  static int SizeOf(E value);
  static void Encode(std::shared_ptr<zam::proglibs::ipc2::ByteStream> stream, E value,
                     std::shared_ptr<zam::proglibs::ipc2::ConnectionHandler> handler);
  static E Decode(std::shared_ptr<zam::proglibs::ipc2::ByteStream> stream,
                  std::shared_ptr<zam::proglibs::ipc2::ConnectionHandler> handler);
};


}  // namespace zam::iface::accounti

#endif  // ACCOUNTI_ENUMMARSHALLER_H
