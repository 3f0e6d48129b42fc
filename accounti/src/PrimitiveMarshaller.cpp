/*
 * Encodes, decodes and measures single values for the wire. All three operations go through the
 * PrimitiveForm of the type, so they cannot disagree on its layout. Enumerations and lists of
 * strings build on these codecs.
 */
#include "accounti/PrimitiveMarshaller.h"

#include "WireForm.h"

namespace zam::iface::accounti {

namespace ipc2 = zam::proglibs::ipc2;

// On a platform with other widths the build stops here instead of producing a different wire
// layout.
static_assert(sizeof(int) == 4 && sizeof(long long) == 8 && sizeof(double) == 8,
              "the wire widths are those of this platform's types");

// Each type's bytes are its PrimitiveForm; the connection is not used.
template <class T>
int PrimitiveMarshaller<T>::SizeOf(T value) {
  return internal::SizeOfValue<internal::PrimitiveForm<T>>(value);
}

// The stream must not be null; it is dereferenced unchecked, as in Decode.
template <class T>
void PrimitiveMarshaller<T>::Encode(std::shared_ptr<ipc2::ByteStream> stream, T value,
                                    std::shared_ptr<ipc2::ConnectionHandler>) {
  internal::EncodeValue<internal::PrimitiveForm<T>>(*stream, value);
}

template <class T>
T PrimitiveMarshaller<T>::Decode(std::shared_ptr<ipc2::ByteStream> stream, std::shared_ptr<ipc2::ConnectionHandler>) {
  return internal::DecodeValue<internal::PrimitiveForm<T>, T>(*stream);
}

// These are the types other sources can link against, since the definitions stay in this file.
// Using another, such as float, would compile there but fail at link time unless it is added here.
template class PrimitiveMarshaller<bool>;
template class PrimitiveMarshaller<unsigned char>;
template class PrimitiveMarshaller<int>;
template class PrimitiveMarshaller<long long>;
template class PrimitiveMarshaller<double>;
template class PrimitiveMarshaller<std::string>;

}  // namespace zam::iface::accounti
