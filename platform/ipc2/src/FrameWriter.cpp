#include "FrameWriter.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>

namespace zam::proglibs::ipc2 {

FrameWriter::FrameWriter(int fd, std::size_t queueLimit) : fd_(fd), queueLimit_(queueLimit) {}

FrameWriter::Result FrameWriter::Write(const FrameHeader& header, const unsigned char* payload, std::size_t size,
                                       bool mayDefer) {
  unsigned char head[FrameHeader::kSize];
  header.Store(head);

  std::unique_lock<std::mutex> lock(lock_);
  if (broken_) return failure_;
  bool fits = queueLimit_ == 0 || pending_.empty() || pending_.size() + sizeof head + size <= queueLimit_;
  if (sending_ && mayDefer && fits) {
    std::size_t at = pending_.size();
    pending_.resize(at + sizeof head + size);
    std::memcpy(pending_.data() + at, head, sizeof head);
    if (size > 0) std::memcpy(pending_.data() + at + sizeof head, payload, size);
    return Result::Written;
  }
  while (sending_) {
    ++queued_;
    roleFree_.wait(lock);
    --queued_;
    if (broken_) return failure_;
  }
  sending_ = true;
  lock.unlock();

  iovec parts[2] = {{head, sizeof head}, {const_cast<unsigned char*>(payload), size}};
  int error = Send(parts, size > 0 ? 2 : 1);
  lock.lock();
  // Frames deferred meanwhile go now, before the role is free for anything written later.
  while (error == 0 && !pending_.empty()) {
    spare_.swap(pending_);
    lock.unlock();
    iovec batch{spare_.data(), spare_.size()};
    error = Send(&batch, 1);
    spare_.clear();
    lock.lock();
  }
  sending_ = false;
  Result result = Result::Written;
  if (error != 0) {
    broken_ = true;
    pending_.clear();
    result = error == EAGAIN || error == EWOULDBLOCK ? Result::TimedOut : Result::Lost;
    // Every writer learns why, so that whichever closes the connection first says so.
    failure_ = result;
  }
  bool wake = queued_ > 0;
  lock.unlock();
  // A broken stream fails every queued writer; otherwise one of them takes the role.
  if (wake && error != 0) {
    roleFree_.notify_all();
  } else if (wake) {
    roleFree_.notify_one();
  }
  return result;
}

int FrameWriter::Send(iovec* parts, int count) {
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = static_cast<std::size_t>(count);
  while (message.msg_iovlen > 0) {
    ssize_t sent = ::sendmsg(fd_, &message, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return errno;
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
  return 0;
}

}  // namespace zam::proglibs::ipc2
