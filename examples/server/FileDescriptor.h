#ifndef ACCOUNTI_EXAMPLES_FILEDESCRIPTOR_H
#define ACCOUNTI_EXAMPLES_FILEDESCRIPTOR_H

#include <sys/types.h>

#include <cstddef>
#include <functional>

namespace accounti_server {

// FileDescriptor: the one owner of an open file descriptor, closed when it goes. -1 is "none".
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.Release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor();

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  int Release();

 private:
  int fd_ = -1;
};

// Writes to a descriptor; returns what ::write returns, errno set on -1. Tests put one that
// fails part of the way in its place, as a full disk does.
using WriteFunction = std::function<ssize_t(int fd, const void* data, std::size_t size)>;

// Writes all size bytes, again after EINTR and after a short write; false, with errno set, at
// the first failure (ENOSPC when a write takes nothing). write empty: ::write.
bool WriteAll(int fd, const void* data, std::size_t size, const WriteFunction& write = WriteFunction());

}  // namespace accounti_server

#endif  // ACCOUNTI_EXAMPLES_FILEDESCRIPTOR_H
