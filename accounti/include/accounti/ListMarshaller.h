#ifndef ACCOUNTI_LISTMARSHALLER_H
#define ACCOUNTI_LISTMARSHALLER_H

#include <memory>

#include <ipc2/ByteStream.h>
#include <ipc2/ConnectionHandler.h>

#include "accounti/Api.h"

namespace zam::iface::accounti {

// ListMarshaller<List, ElementCodec>: the one wire form of the module's lists, the element count
// as an int, then each element in ElementCodec's form, first element first.
// Decode: a count below 1 is the empty list and nothing more is read. A larger count is trusted
// only as far as the message goes: the elements are read one by one, memory is set aside for no
// more elements than the rest of the message could hold, and a message that ends before the
// list does throws ipc2::MalformedMessage.
// SizeOf is exactly what Encode writes. The connection is handed on to the element codec.
template <class List, class ElementCodec>
class ACCOUNTI_API ListMarshaller {
 public:
  static int SizeOf(const List& list);
  static void Encode(std::shared_ptr<zam::proglibs::ipc2::ByteStream> stream, const List& list,
                     std::shared_ptr<zam::proglibs::ipc2::ConnectionHandler> handler);
  static List Decode(std::shared_ptr<zam::proglibs::ipc2::ByteStream> stream,
                     std::shared_ptr<zam::proglibs::ipc2::ConnectionHandler> handler);
};

}  // namespace zam::iface::accounti

#endif  // ACCOUNTI_LISTMARSHALLER_H
