#ifndef IPC2_BYTESTREAM_H
#define IPC2_BYTESTREAM_H

#include <cstddef>
#include <memory>

#include "ipc2/Api.h"
#include "ipc2/NonCopyable.h"

namespace zam::proglibs::ipc2 {

// ByteStream: one message buffer of a fixed capacity, written once from the front and read once
// from the front. Messages are sized before they are written, so Write never grows the buffer:
// a write past the capacity throws std::length_error, which is how a wrong size computation
// shows itself. Read never touches a byte that was not written: asking for more than remains
// throws MalformedMessage.
// Threads: one thread at a time.
class IPC2_API ByteStream : public NonCopyable {
 public:
  explicit ByteStream(unsigned int capacity);
  ~ByteStream();

  // Appends n bytes; throws std::length_error (and writes nothing) past the capacity.
  void Write(const void* data, unsigned int n);
  // Returns the next n written bytes and advances past them; throws MalformedMessage (and
  // advances nothing) when fewer than n remain.
  const unsigned char* Read(unsigned int n);

  const unsigned char* Data() const { return data_; }
  unsigned int Size() const { return size_; }  // bytes written
  unsigned int Capacity() const { return capacity_; }
  unsigned int Remaining() const { return size_ - position_; }  // written and not yet read
  unsigned int Position() const { return position_; }           // bytes read so far

  // For transports that fill the buffer from a socket: the unwritten tail, and a commit of
  // n bytes written there.
  unsigned char* Tail() { return data_ + size_; }
  void Commit(unsigned int n);

 private:
  // Most requests and replies of an interface call are small; they live inside the object.
  static constexpr unsigned int kInlineCapacity = 64;

  unsigned char* data_;
  unsigned int capacity_;
  unsigned int size_ = 0;
  unsigned int position_ = 0;
  std::unique_ptr<unsigned char[]> heap_;
  alignas(std::max_align_t) unsigned char inline_[kInlineCapacity];
};

}  // namespace zam::proglibs::ipc2

#endif  // IPC2_BYTESTREAM_H
