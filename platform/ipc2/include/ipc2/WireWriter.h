#ifndef IPC2_WIREWRITER_H
#define IPC2_WIREWRITER_H

#include <cstddef>
#include <cstring>

#include "ipc2/Wire.h"

namespace zam::proglibs::ipc2 {

// WireWriter: raw stores of one value's fields, one after the other, into bytes that the message
// has already granted in one piece (ByteStream::Extend). The value was sized exactly before, so
// no store checks anything; a size that disagrees with the stores is our bug, which the
// marshaller's entry asserts.
// Threads: one; it borrows the granted bytes for one Encode.
class WireWriter {
 public:
  explicit WireWriter(unsigned char* out) : out_(out) {}

  template <class T>
  void Integer(T value) {
    wire::StoreLittleEndian<T>(out_, value);
    out_ += sizeof(T);
  }

  void Bytes(const void* data, std::size_t n) {
    // memcpy must not see the null data of an empty text.
    if (n != 0) std::memcpy(out_, data, n);
    out_ += n;
  }

  const unsigned char* Next() const { return out_; }

 private:
  unsigned char* out_;
};

}  // namespace zam::proglibs::ipc2

#endif  // IPC2_WIREWRITER_H
