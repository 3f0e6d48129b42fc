#include "accounti/PrimitiveMarshaller.h"

#include <cstdint>
#include <cstring>

#include <ipc2/Wire.h>

namespace zam::iface::accounti {

namespace ipc2 = zam::proglibs::ipc2;
namespace wire = zam::proglibs::ipc2::wire;

namespace {

static_assert(sizeof(int) == 4 && sizeof(long long) == 8 && sizeof(double) == 8,
              "the wire widths are those of this platform's types");

template <class T>
void EncodeInteger(ipc2::ByteStream& stream, T value) {
  unsigned char bytes[sizeof(T)];
  wire::StoreLittleEndian<T>(bytes, value);
  stream.Write(bytes, sizeof(T));
}

template <class T>
T DecodeInteger(ipc2::ByteStream& stream) {
  return wire::LoadLittleEndian<T>(stream.Read(sizeof(T)));
}

}  // namespace

// unsigned char, int and long long: the integer's own bytes.
template <class T>
int PrimitiveMarshaller<T>::SizeOf(T) {
  return static_cast<int>(sizeof(T));
}

template <class T>
void PrimitiveMarshaller<T>::Encode(std::shared_ptr<ipc2::ByteStream> stream, T value,
                                    std::shared_ptr<ipc2::ConnectionHandler>) {
  EncodeInteger<T>(*stream, value);
}

template <class T>
T PrimitiveMarshaller<T>::Decode(std::shared_ptr<ipc2::ByteStream> stream,
                                 std::shared_ptr<ipc2::ConnectionHandler>) {
  return DecodeInteger<T>(*stream);
}

template <>
int PrimitiveMarshaller<bool>::SizeOf(bool) {
  return 1;
}

template <>
void PrimitiveMarshaller<bool>::Encode(std::shared_ptr<ipc2::ByteStream> stream, bool value,
                                       std::shared_ptr<ipc2::ConnectionHandler>) {
  EncodeInteger<unsigned char>(*stream, value ? 1 : 0);
}

template <>
bool PrimitiveMarshaller<bool>::Decode(std::shared_ptr<ipc2::ByteStream> stream,
                                       std::shared_ptr<ipc2::ConnectionHandler>) {
  return DecodeInteger<unsigned char>(*stream) != 0;
}

template <>
int PrimitiveMarshaller<std::string>::SizeOf(std::string value) {
  return 4 + static_cast<int>(value.size());
}

template <>
void PrimitiveMarshaller<double>::Encode(std::shared_ptr<ipc2::ByteStream> stream, double value,
                                         std::shared_ptr<ipc2::ConnectionHandler>) {
  std::uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  EncodeInteger<std::uint64_t>(*stream, bits);
}

template <>
double PrimitiveMarshaller<double>::Decode(std::shared_ptr<ipc2::ByteStream> stream,
                                           std::shared_ptr<ipc2::ConnectionHandler>) {
  std::uint64_t bits = DecodeInteger<std::uint64_t>(*stream);
  double value = 0;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

template <>
void PrimitiveMarshaller<std::string>::Encode(std::shared_ptr<ipc2::ByteStream> stream, std::string value,
                                              std::shared_ptr<ipc2::ConnectionHandler>) {
  EncodeInteger<int>(*stream, static_cast<int>(value.size()));
  stream->Write(value.data(), static_cast<unsigned int>(value.size()));
}

template <>
std::string PrimitiveMarshaller<std::string>::Decode(std::shared_ptr<ipc2::ByteStream> stream,
                                                     std::shared_ptr<ipc2::ConnectionHandler>) {
  int length = DecodeInteger<int>(*stream);
  if (length == 0) return std::string();
  // A negative length becomes a count larger than any message, which Read refuses before any
  // byte is touched or any memory is set aside for the text.
  const unsigned char* bytes = stream->Read(static_cast<unsigned int>(length));
  return std::string(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
}

template class PrimitiveMarshaller<bool>;
template class PrimitiveMarshaller<unsigned char>;
template class PrimitiveMarshaller<int>;
template class PrimitiveMarshaller<long long>;
template class PrimitiveMarshaller<double>;
template class PrimitiveMarshaller<std::string>;

}  // namespace zam::iface::accounti
