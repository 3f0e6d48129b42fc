/*
 * Maps the stream calls straight onto recv, sendmsg and poll for one socket, so short counts and
 * errno, EINTR included, reach the caller unchanged.
 */
#include "StreamIo.h"

#include <poll.h>
#include <sys/socket.h>

#include <cstring>

namespace zam::proglibs::ipc2 {

ssize_t SocketStreamIo::Receive(unsigned char* into, std::size_t room, bool wait) {
  return ::recv(fd_, into, room, wait ? 0 : MSG_DONTWAIT);
}

ssize_t SocketStreamIo::Send(const iovec* parts, int count, bool wait) {
  msghdr message{};
  message.msg_iov = const_cast<iovec*>(parts);
  message.msg_iovlen = static_cast<std::size_t>(count);
  // MSG_NOSIGNAL makes a closed peer show as EPIPE instead of a SIGPIPE that could end the
  // process.
  return ::sendmsg(fd_, &message, MSG_NOSIGNAL | (wait ? 0 : MSG_DONTWAIT));
}

int SocketStreamIo::Await(bool reading, int timeoutMs) {
  pollfd watch{fd_, static_cast<short>(reading ? POLLIN : POLLOUT), 0};
  return ::poll(&watch, 1, timeoutMs);
}

std::string SocketStreamIo::Problem(int error) const {
  return std::string("reading the socket failed: ") + std::strerror(error);
}

}  // namespace zam::proglibs::ipc2
