#ifndef ACCOUNTI_EXAMPLES_FILEDESCRIPTOR_H
#define ACCOUNTI_EXAMPLES_FILEDESCRIPTOR_H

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

}  // namespace accounti_server

#endif  // ACCOUNTI_EXAMPLES_FILEDESCRIPTOR_H
