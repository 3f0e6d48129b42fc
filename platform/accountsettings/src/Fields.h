#ifndef ACCOUNTSETTINGS_SRC_FIELDS_H
#define ACCOUNTSETTINGS_SRC_FIELDS_H

#include <cstdint>
#include <cstring>
#include <string>

#include <ipc2/ByteStream.h>
#include <ipc2/Wire.h>

namespace zam::iface::accountsettings::fields {

// The field forms of this module's records: little-endian integers, and texts as a 4-byte
// length followed by their bytes.
namespace ipc2 = zam::proglibs::ipc2;

inline int SizeOf(const std::string& text) { return 4 + static_cast<int>(text.size()); }
template <class T>
inline int SizeOf(T) {
  return static_cast<int>(sizeof(T));
}

// A record is written into the bytes claimed for it at once (ByteStream::Extend, with the exact
// SizeOf of the record), field by field at out, which moves past each field.
template <class T>
inline void Store(unsigned char*& out, T value) {
  ipc2::wire::StoreLittleEndian<T>(out, value);
  out += sizeof(T);
}
inline void Store(unsigned char*& out, const std::string& text) {
  Store<std::int32_t>(out, static_cast<std::int32_t>(text.size()));
  // memcpy must not see the null data of an empty text.
  if (!text.empty()) std::memcpy(out, text.data(), text.size());
  out += text.size();
}

template <class T>
inline void Read(ipc2::ByteStream& stream, T& value) {
  value = ipc2::wire::LoadLittleEndian<T>(stream.Read(sizeof(T)));
}
inline void Read(ipc2::ByteStream& stream, std::string& text) {
  std::int32_t length = 0;
  Read(stream, length);
  // A negative length asks for more than any message holds, which Read refuses.
  const unsigned char* bytes = stream.Read(static_cast<unsigned int>(length));
  text.assign(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length < 0 ? 0 : length));
}

}  // namespace zam::iface::accountsettings::fields

#endif  // ACCOUNTSETTINGS_SRC_FIELDS_H
