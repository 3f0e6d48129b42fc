#ifndef ACCOUNTSETTINGS_SRC_FIELDS_H
#define ACCOUNTSETTINGS_SRC_FIELDS_H

#include <cstdint>
#include <string>

#include <ipc2/WireReader.h>
#include <ipc2/WireWriter.h>

namespace zam::iface::accountsettings::fields {

// The field forms of this module's records: little-endian integers, and texts as a 4-byte
// length followed by their bytes. A record is written into the bytes claimed for it at once
// (ByteStream::Extend, with the exact SizeOf of the record) and read in place, a bounds check
// per field; a field that does not fit is refused by the stream, as its Read refuses it.
namespace ipc2 = zam::proglibs::ipc2;

inline int SizeOf(const std::string& text) { return 4 + static_cast<int>(text.size()); }
template <class T>
inline int SizeOf(T) {
  return static_cast<int>(sizeof(T));
}

template <class T>
inline void Store(ipc2::WireWriter& out, T value) {
  out.Integer<T>(value);
}
inline void Store(ipc2::WireWriter& out, const std::string& text) {
  out.Integer<std::int32_t>(static_cast<std::int32_t>(text.size()));
  out.Bytes(text.data(), text.size());
}

template <class T>
inline void Read(ipc2::WireReader& in, T& value) {
  value = in.Integer<T>();
}
inline void Read(ipc2::WireReader& in, std::string& text) {
  const std::int32_t length = in.Integer<std::int32_t>();
  if (length == 0) return;
  // A negative length asks for more than any message holds, which the stream refuses.
  const unsigned char* bytes = in.Take(static_cast<unsigned int>(length));
  text.assign(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
}

}  // namespace zam::iface::accountsettings::fields

#endif  // ACCOUNTSETTINGS_SRC_FIELDS_H
