/*
 * Holds one message in a buffer: Write and Commit move the filled size up, and Read moves a
 * separate position through what was filled. A request that does not fit throws before anything
 * changes.
 */
#include "ipc2/ByteStream.h"

#include <cstring>
#include <stdexcept>
#include <string>

#include "ipc2/MalformedMessage.h"

namespace zam::proglibs::ipc2 {

ByteStream::ByteStream(unsigned int capacity) : data_(inline_), capacity_(capacity) {
  if (capacity > kInlineCapacity) {
    heap_.reset(new unsigned char[capacity]);
    data_ = heap_.get();
  }
}

ByteStream::~ByteStream() = default;

void ByteStream::Write(const void* data, unsigned int n) {
  // size_ stays within capacity_, so this subtraction cannot wrap, whereas size_ + n could. With
  // capacity 16 and size 12, n = 5 exceeds 4 and throws.
  if (n > capacity_ - size_) {
    throw std::length_error("ByteStream::Write: " + std::to_string(n) + " bytes do not fit, " +
                            std::to_string(capacity_ - size_) + " of " + std::to_string(capacity_) +
                            " left");
  }
  if (n == 0) return;
  std::memcpy(data_ + size_, data, n);
  size_ += n;
}

const unsigned char* ByteStream::Read(unsigned int n) {
  if (n > size_ - position_) {
    throw MalformedMessage("message too short: " + std::to_string(n) + " bytes asked at offset " +
                           std::to_string(position_) + ", " + std::to_string(size_ - position_) +
                           " left");
  }
  // The result points into the buffer; it is no copy.
  const unsigned char* bytes = data_ + position_;
  position_ += n;
  return bytes;
}

void ByteStream::Commit(unsigned int n) {
  if (n > capacity_ - size_) throw std::length_error("ByteStream::Commit past the capacity");
  size_ += n;
}

}  // namespace zam::proglibs::ipc2
