/*
 * Hands each call straight to the socket and returns the system call's own result, so errno tells
 * why it was -1.
 */
#include "SocketBytePipe.h"

#include <poll.h>
#include <sys/socket.h>

namespace zam::proglibs::ipc2 {

ssize_t SocketBytePipe::Receive(unsigned char* into, std::size_t room, bool wait) {
  return ::recv(fd_, into, room, wait ? 0 : MSG_DONTWAIT);
}

ssize_t SocketBytePipe::Send(const iovec* parts, int count, bool wait) {
  msghdr message{};
  message.msg_iov = const_cast<iovec*>(parts);
  message.msg_iovlen = static_cast<std::size_t>(count);
  // With MSG_NOSIGNAL, sending to a closed peer fails with EPIPE instead of raising SIGPIPE, which
  // by default ends the process.
  return ::sendmsg(fd_, &message, MSG_NOSIGNAL | (wait ? 0 : MSG_DONTWAIT));
}

int SocketBytePipe::AwaitReadable(int timeoutMs) {
  pollfd wait{fd_, POLLIN, 0};
  return ::poll(&wait, 1, timeoutMs);
}

int SocketBytePipe::AwaitWritable(int timeoutMs) {
  pollfd room{fd_, POLLOUT, 0};
  return ::poll(&room, 1, timeoutMs);
}

}  // namespace zam::proglibs::ipc2
