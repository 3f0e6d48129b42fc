#ifndef ACCOUNTI_RECORDMARSHALLER_H
#define ACCOUNTI_RECORDMARSHALLER_H

#include <memory>

#include <ipc2/ByteStream.h>
#include <ipc2/ConnectionHandler.h>

#include "accounti/Api.h"
#include "accounti/RecordField.h"

namespace zam::iface::accounti {

// RecordMarshaller<Record, Fields...>: the one wire form of the module's value classes, each
// field (a RecordField) in its own codec, in the order listed, with nothing before, between or
// after them. Decode starts from a default-constructed Record and fills each field in place as
// it is read (what its setter would store); it throws ipc2::MalformedMessage when the message
// ends first. Encode reads each field in place (what its getter would copy).
// SizeOf is exactly what Encode writes. The connection is handed on to the field codecs.
template <class Record, class... Fields>
class ACCOUNTI_API RecordMarshaller {
 public:
  static int SizeOf(const Record& record);
  static void Encode(std::shared_ptr<zam::proglibs::ipc2::ByteStream> stream, const Record& record,
                     std::shared_ptr<zam::proglibs::ipc2::ConnectionHandler> handler);
  static Record Decode(std::shared_ptr<zam::proglibs::ipc2::ByteStream> stream,
                       std::shared_ptr<zam::proglibs::ipc2::ConnectionHandler> handler);
};

}  // namespace zam::iface::accounti

#endif  // ACCOUNTI_RECORDMARSHALLER_H
