#include "FrameWriter.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>

namespace zam::proglibs::ipc2 {

FrameWriter::FrameWriter(int fd) : fd_(fd) {}

FrameWriter::Result FrameWriter::Write(const FrameHeader& header, const unsigned char* payload, std::size_t size) {
  unsigned char head[FrameHeader::kSize];
  header.Store(head);
  iovec parts[2] = {{head, sizeof head}, {const_cast<unsigned char*>(payload), size}};
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = size > 0 ? 2 : 1;

  std::lock_guard<std::mutex> guard(lock_);
  if (broken_) return Result::Lost;
  while (message.msg_iovlen > 0) {
    ssize_t sent = ::sendmsg(fd_, &message, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      broken_ = true;
      return errno == EAGAIN || errno == EWOULDBLOCK ? Result::TimedOut : Result::Lost;
    }
    // A short write (a large payload, a full socket buffer): go on from where it stopped.
    std::size_t done = static_cast<std::size_t>(sent);
    while (message.msg_iovlen > 0 && done >= message.msg_iov[0].iov_len) {
      done -= message.msg_iov[0].iov_len;
      ++message.msg_iov;
      --message.msg_iovlen;
    }
    if (message.msg_iovlen > 0) {
      message.msg_iov[0].iov_base = static_cast<unsigned char*>(message.msg_iov[0].iov_base) + done;
      message.msg_iov[0].iov_len -= done;
    }
  }
  return Result::Written;
}

}  // namespace zam::proglibs::ipc2
