#ifndef IPC2_SRC_MESSAGEBUFFERS_H
#define IPC2_SRC_MESSAGEBUFFERS_H

#include <memory>

#include "ipc2/BlockCache.h"
#include "ipc2/ByteStream.h"

namespace zam::proglibs::ipc2 {

// MessageBuffers: where the message buffers of calls come from. A request, a reply and the
// payload of a frame read are made and freed once per call: a buffer and its count come from
// the thread's cache of such blocks (BlockCache), not from the heap; under AddressSanitizer from
// the heap, so that a use after free is still caught. A message of no bytes is one buffer for
// all (EmptyMessage).
// Threads: any; a buffer made is its owners' alone.
class MessageBuffers {
 public:
  // A buffer of capacity bytes, with storage for storage of them at first (see ByteStream).
  static std::shared_ptr<ByteStream> Make(unsigned int capacity, unsigned int storage) {
#if defined(__SANITIZE_ADDRESS__)
    return std::make_shared<ByteStream>(capacity, storage);
#else
    return std::allocate_shared<ByteStream>(CachedAllocator<ByteStream>(), capacity, storage);
#endif
  }

  // The message of no bytes: the reply of every method without a result and of every release,
  // on every connection, and the payload of every empty frame read. It is held by no count, so
  // that it costs neither an allocation nor a count that all serving threads would change. It
  // has no byte to write or read, and the engine and the tap only read its size: nothing changes
  // it, so any number of threads may hand it out at once. Never freed, so that a thread still
  // sending as the process exits does not meet it destroyed.
  static std::shared_ptr<ByteStream> EmptyMessage() {
    static ByteStream* const empty = new ByteStream(0);
    return std::shared_ptr<ByteStream>(std::shared_ptr<ByteStream>(), empty);
  }
};

}  // namespace zam::proglibs::ipc2

#endif  // IPC2_SRC_MESSAGEBUFFERS_H
