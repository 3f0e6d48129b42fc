#include "ipc2/ByteStream.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

#include "ipc2/MalformedMessage.h"

namespace zam::proglibs::ipc2 {

namespace {

unsigned char* Allocate(unsigned int size) {
  void* bytes = std::malloc(size);
  if (bytes == nullptr) throw std::bad_alloc();
  return static_cast<unsigned char*>(bytes);
}

// The texts of the two refusals, apart, so that Extend and Read, called for every field of
// every message, build no strings on their way.
[[noreturn]] __attribute__((noinline, cold)) void ThrowNoRoom(unsigned int n, unsigned int left,
                                                              unsigned int capacity) {
  throw std::length_error("ByteStream::Write: " + std::to_string(n) + " bytes do not fit, " + std::to_string(left) +
                          " of " + std::to_string(capacity) + " left");
}

[[noreturn]] __attribute__((noinline, cold)) void ThrowTooShort(unsigned int n, unsigned int offset,
                                                                unsigned int left) {
  throw MalformedMessage("message too short: " + std::to_string(n) + " bytes asked at offset " +
                         std::to_string(offset) + ", " + std::to_string(left) + " left");
}

}  // namespace

void ByteStream::Free::operator()(unsigned char* bytes) const { std::free(bytes); }

ByteStream::ByteStream(unsigned int capacity) : ByteStream(capacity, capacity) {}

ByteStream::ByteStream(unsigned int capacity, unsigned int storage)
    : data_(inline_), capacity_(capacity), storage_(std::min(capacity, std::max(storage, kInlineCapacity))) {
  if (storage_ > kInlineCapacity) {
    heap_.reset(Allocate(storage_));
    data_ = heap_.get();
  }
}

ByteStream::~ByteStream() = default;

void ByteStream::Write(const void* data, unsigned int n) {
  unsigned char* place = Extend(n);
  if (n != 0) std::memcpy(place, data, n);
}

unsigned char* ByteStream::Extend(unsigned int n) {
  // No bytes change nothing, not even a field: a message of no bytes may be shared by threads.
  if (n == 0) return data_ + size_;
  if (n > capacity_ - size_) ThrowNoRoom(n, capacity_ - size_, capacity_);
  // Most messages are made with all their storage: no call to Reserve then.
  if (n > storage_ - size_) Reserve(n);
  unsigned char* place = data_ + size_;
  size_ += n;
  return place;
}

const unsigned char* ByteStream::Read(unsigned int n) {
  if (n > size_ - position_) ThrowTooShort(n, position_, size_ - position_);
  const unsigned char* bytes = data_ + position_;
  if (n != 0) position_ += n;
  return bytes;
}

void ByteStream::Reserve(unsigned int n) {
  unsigned int wanted = std::min(n, capacity_ - size_);
  if (wanted <= storage_ - size_) return;
  // Doubling keeps the moves of a buffer that fills bit by bit to a few in all.
  unsigned long long grown = std::max<unsigned long long>(2ull * storage_, 0ull + size_ + wanted);
  unsigned int storage = static_cast<unsigned int>(std::min<unsigned long long>(grown, capacity_));
  if (heap_) {
    void* moved = std::realloc(heap_.get(), storage);
    if (moved == nullptr) throw std::bad_alloc();
    heap_.release();
    heap_.reset(static_cast<unsigned char*>(moved));
  } else {
    heap_.reset(Allocate(storage));
    std::memcpy(heap_.get(), inline_, size_);
  }
  data_ = heap_.get();
  storage_ = storage;
}

void ByteStream::Commit(unsigned int n) {
  if (n > storage_ - size_) throw std::length_error("ByteStream::Commit past the storage");
  if (n != 0) size_ += n;
}

}  // namespace zam::proglibs::ipc2
