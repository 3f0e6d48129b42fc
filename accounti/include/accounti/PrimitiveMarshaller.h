#ifndef ACCOUNTI_PRIMITIVEMARSHALLER_H
#define ACCOUNTI_PRIMITIVEMARSHALLER_H

#include <memory>
#include <string>

#include <ipc2/ByteStream.h>
#include <ipc2/ConnectionHandler.h>

#include "accounti/Api.h"
#include "accounti/CodecOf.h"

namespace zam::iface::accounti {

// PrimitiveMarshaller<T>: the wire form of the six primitive types bool, unsigned char, int,
// long long, double and std::string. Values are little-endian, unpadded and untagged: bool is
// one byte (any non-zero byte reads as true), int 4 bytes, long long and double 8 (double as
// its IEEE 754 bit pattern), a text its length as an int and then its bytes, zero bytes
// included. The connection is not used; it keeps the shape of every marshaller.
// Decode throws ipc2::MalformedMessage when the message ends before the value does, a negative
// text length included.
template <class T>
class ACCOUNTI_API PrimitiveMarshaller {
 public:
  static int SizeOf(T value);
  static void Encode(std::shared_ptr<zam::proglibs::ipc2::ByteStream> stream, T value,
                     std::shared_ptr<zam::proglibs::ipc2::ConnectionHandler> connection);
  static T Decode(std::shared_ptr<zam::proglibs::ipc2::ByteStream> stream,
                  std::shared_ptr<zam::proglibs::ipc2::ConnectionHandler> connection);
};

template <> struct CodecOf<bool> { using type = PrimitiveMarshaller<bool>; };
template <> struct CodecOf<unsigned char> { using type = PrimitiveMarshaller<unsigned char>; };
template <> struct CodecOf<int> { using type = PrimitiveMarshaller<int>; };
template <> struct CodecOf<long long> { using type = PrimitiveMarshaller<long long>; };
template <> struct CodecOf<double> { using type = PrimitiveMarshaller<double>; };
template <> struct CodecOf<std::string> { using type = PrimitiveMarshaller<std::string>; };

}  // namespace zam::iface::accounti

#endif  // ACCOUNTI_PRIMITIVEMARSHALLER_H
