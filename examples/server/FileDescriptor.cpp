/*
 * Hands a descriptor from owner to owner so that it is closed once, and writes whole buffers to
 * descriptors it does not own.
 */
#include "FileDescriptor.h"

#include <unistd.h>

#include <cerrno>

namespace accounti_server {

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  // On self-assignment the close would leave this object holding a closed number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.Release();
  }
  return *this;
}

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

int FileDescriptor::Release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

bool WriteAll(int fd, const void* data, std::size_t size, const WriteFunction& write) {
  const char* bytes = static_cast<const char*>(data);
  std::size_t done = 0;
  while (done < size) {
    ssize_t written = write ? write(fd, bytes + done, size - done) : ::write(fd, bytes + done, size - done);
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return false;
    if (written == 0) {
      // A zero return sets no errno, and retrying could loop forever.
      errno = ENOSPC;
      return false;
    }
    // Of 10 bytes, a write of 4 leaves 6, sent from offset 4.
    done += static_cast<std::size_t>(written);
  }
  return true;
}

}  // namespace accounti_server
