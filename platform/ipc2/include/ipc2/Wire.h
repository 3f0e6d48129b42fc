/*
 * Turns integers into wire bytes and back at a caller's pointer; neither function checks bounds,
 * so sizeof(T) bytes must be there, as WireReader::Integer ensures through Take.
 */
#ifndef IPC2_WIRE_H
#define IPC2_WIRE_H

#include <cstdint>
#include <cstring>
#include <type_traits>

namespace zam::proglibs::ipc2::wire {

// Every integer on the wire is little-endian, whatever the host's order.
template <class T>
inline void StoreLittleEndian(unsigned char* out, T value) {
  static_assert(std::is_integral_v<T>, "integers only; floating point goes through its bits");
  using U = std::make_unsigned_t<T>;
  // Unsigned, so that the shifts see plain bits: a 16-bit -2 becomes 0xFFFE and is stored as FE
  // FF.
  U bits = static_cast<U>(value);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  // A copy, not a cast of the pointer, because out may have any alignment.
  std::memcpy(out, &bits, sizeof(U));
#else
  for (std::size_t i = 0; i < sizeof(U); ++i) out[i] = static_cast<unsigned char>(bits >> (8 * i));
#endif
}

template <class T>
inline T LoadLittleEndian(const unsigned char* in) {
  static_assert(std::is_integral_v<T>, "integers only; floating point goes through its bits");
  using U = std::make_unsigned_t<T>;
  U bits = 0;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  std::memcpy(&bits, in, sizeof(U));
#else
  // Widened to U before the shift: a byte promoted only to int could not be shifted by 32 or more
  // for a 64-bit T.
  for (std::size_t i = 0; i < sizeof(U); ++i) bits |= static_cast<U>(in[i]) << (8 * i);
#endif
  return static_cast<T>(bits);
}

}  // namespace zam::proglibs::ipc2::wire

#endif  // IPC2_WIRE_H
