#ifndef IPC2_WIREREADER_H
#define IPC2_WIREREADER_H

#include <cstddef>

#include "ipc2/ByteStream.h"
#include "ipc2/Wire.h"

namespace zam::proglibs::ipc2 {

// WireReader: reads one value from a message in place, each field checked once against the
// end of what was written, without a call into the runtime per field.
// The stream stays the authority: what the reader took is read from the stream when the reader
// is done (also when a decode fails part way), so the stream's position is as if each field had
// been read there; and a field that does not fit is asked of the stream's own Read, which
// refuses it with its MalformedMessage before any byte is touched. A hostile length therefore
// fails exactly as it fails with ByteStream::Read, at the same offset.
// Threads: one; it borrows the stream for one Decode, during which nothing writes to it.
class WireReader {
 public:
  explicit WireReader(ByteStream& stream)
      : stream_(stream),
        settled_(stream.Data() + stream.Position()),
        next_(settled_),
        end_(stream.Data() + stream.Size()) {}
  WireReader(const WireReader&) = delete;
  WireReader& operator=(const WireReader&) = delete;
  ~WireReader() { Settle(); }

  // The next n bytes, and the reader moves past them.
  const unsigned char* Take(unsigned int n) {
    if (n > Remaining()) return TakeFromStream(n);
    const unsigned char* bytes = next_;
    next_ += n;
    return bytes;
  }

  template <class T>
  T Integer() {
    return wire::LoadLittleEndian<T>(Take(sizeof(T)));
  }

  unsigned int Remaining() const { return static_cast<unsigned int>(end_ - next_); }

 private:
  // Hands what was taken to the stream, which cannot refuse it: it lies within what was written.
  void Settle() {
    if (next_ != settled_) stream_.Read(static_cast<unsigned int>(next_ - settled_));
    settled_ = next_;
  }

  const unsigned char* TakeFromStream(unsigned int n) {
    Settle();
    const unsigned char* bytes = stream_.Read(n);  // throws MalformedMessage: fewer than n remain
    settled_ = next_ = bytes + n;
    return bytes;
  }

  ByteStream& stream_;
  const unsigned char* settled_;  // up to here the stream has been told
  const unsigned char* next_;
  const unsigned char* end_;
};

}  // namespace zam::proglibs::ipc2

#endif  // IPC2_WIREREADER_H
