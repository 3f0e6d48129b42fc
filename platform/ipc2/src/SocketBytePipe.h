#ifndef IPC2_SRC_SOCKETBYTEPIPE_H
#define IPC2_SRC_SOCKETBYTEPIPE_H

#include "BytePipe.h"

namespace zam::proglibs::ipc2 {

// SocketBytePipe: a BytePipe over one connected stream socket, which it does not own.
class SocketBytePipe final : public BytePipe {
 public:
  explicit SocketBytePipe(int fd) : fd_(fd) {}

  ssize_t Receive(unsigned char* into, std::size_t room, bool wait) override;
  ssize_t Send(const iovec* parts, int count, bool wait) override;
  int AwaitReadable(int timeoutMs) override;
  int AwaitWritable(int timeoutMs) override;

 private:
  const int fd_;
};

}  // namespace zam::proglibs::ipc2

#endif  // IPC2_SRC_SOCKETBYTEPIPE_H
