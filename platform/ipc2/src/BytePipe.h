#ifndef IPC2_SRC_BYTEPIPE_H
#define IPC2_SRC_BYTEPIPE_H

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <string>

namespace zam::proglibs::ipc2 {

// BytePipe: the byte stream under a FrameReader and a FrameWriter, so that the same framing
// runs over a socket (SocketBytePipe) and over shared memory (ShmLane). The four operations
// keep the shapes of recv, sendmsg and poll, errno included, so that the framing treats every
// pipe as it treats a socket.
// Threads: Receive and AwaitReadable on the reading thread of the moment; Send and AwaitWritable
// on the thread that holds the writer's sending role. The two sides may run at once.
class BytePipe {
 public:
  virtual ~BytePipe() = default;

  // As recv: the bytes taken (at most room), 0 at the end of the stream, or -1 with errno
  // (EAGAIN when wait is false and nothing is there).
  virtual ssize_t Receive(unsigned char* into, std::size_t room, bool wait) = 0;
  // As sendmsg: the bytes taken from parts, or -1 with errno (EAGAIN when wait is false and
  // there is no room). Never raises SIGPIPE.
  virtual ssize_t Send(const iovec* parts, int count, bool wait) = 0;
  // As poll on one descriptor: > 0 when ready, 0 when timeoutMs ran out, -1 with errno.
  virtual int AwaitReadable(int timeoutMs) = 0;
  virtual int AwaitWritable(int timeoutMs) = 0;
  // The text of a failure that Receive or Send gave as error.
  virtual std::string Failure(const char* doing, int error) const;
};

}  // namespace zam::proglibs::ipc2

#endif  // IPC2_SRC_BYTEPIPE_H
