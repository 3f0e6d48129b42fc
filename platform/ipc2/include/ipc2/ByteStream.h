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
// A buffer filled from a peer may be made with less storage than its capacity: its storage then
// grows as bytes are written (Reserve, or Write), never past the capacity, so that a length a
// peer declares costs memory only as its bytes arrive. Data() may move while it grows.
// Threads: one thread at a time. Taking or giving no bytes (a Write, Extend, Read or Commit of 0)
// changes nothing, so that a message of no bytes may be shared by any number of threads.
class IPC2_API ByteStream : public NonCopyable {
 public:
  explicit ByteStream(unsigned int capacity);
  // Storage for storage bytes at first (at most capacity), grown as the buffer fills.
  ByteStream(unsigned int capacity, unsigned int storage);
  ~ByteStream();

  // Appends n bytes; throws std::length_error (and writes nothing) past the capacity, and
  // std::bad_alloc when the storage cannot grow to take them.
  void Write(const void* data, unsigned int n);
  // Appends n bytes that the caller stores at the returned place before anything else touches
  // the buffer: one capacity check for a value written field by field. Throws as Write does,
  // and appends nothing then.
  unsigned char* Extend(unsigned int n);
  // Returns the next n written bytes and advances past them; throws MalformedMessage (and
  // advances nothing) when fewer than n remain.
  const unsigned char* Read(unsigned int n);

  const unsigned char* Data() const { return data_; }
  unsigned int Size() const { return size_; }  // bytes written
  unsigned int Capacity() const { return capacity_; }
  unsigned int Remaining() const { return size_ - position_; }  // written and not yet read
  unsigned int Position() const { return position_; }           // bytes read so far

  // For transports that fill the buffer from a socket: the unwritten tail, the bytes of storage
  // there (Room), and a commit of n bytes written there (at most Room). Reserve grows the
  // storage, doubling it (never past the capacity), until Room is at least n or holds the rest
  // of the capacity; it throws std::bad_alloc, and keeps what was written, when it cannot.
  unsigned char* Tail() { return data_ + size_; }
  unsigned int Room() const { return storage_ - size_; }
  void Reserve(unsigned int n);
  void Commit(unsigned int n);

 private:
  // Most requests and replies of an interface call are small; they live inside the object.
  static constexpr unsigned int kInlineCapacity = 64;

  struct Free {
    void operator()(unsigned char* bytes) const;
  };

  unsigned char* data_;
  unsigned int capacity_;
  unsigned int storage_;  // bytes allocated at data_, at most capacity_
  unsigned int size_ = 0;
  unsigned int position_ = 0;
  // From malloc, so that growing can use realloc, which moves large blocks by remapping their
  // pages rather than copying them.
  std::unique_ptr<unsigned char, Free> heap_;
  alignas(std::max_align_t) unsigned char inline_[kInlineCapacity];
};

}  // namespace zam::proglibs::ipc2

#endif  // IPC2_BYTESTREAM_H
