#ifndef IPC2_SRC_STREAMIO_H
#define IPC2_SRC_STREAMIO_H

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <string>

namespace zam::proglibs::ipc2 {

// StreamIo: the bytes under a FrameReader and a FrameWriter, so that the framing, its limits and
// its timeouts are the same over a plain socket (SocketStreamIo), over a session that encrypts
// them (TlsStreamIo) and over rings in shared memory (ShmLane). Each call reports as the system call it stands for does: a count,
// 0 for the end of the stream (Receive), or -1 with errno set (EAGAIN: nothing now).
// Threads: one reader and one writer at a time, at once; an implementation guards what the two
// share.
class StreamIo {
 public:
  virtual ~StreamIo() = default;

  // As recv: waits for bytes when wait, else takes only what is there.
  virtual ssize_t Receive(unsigned char* into, std::size_t room, bool wait) = 0;
  // After a Receive that brought got of room bytes: true when nothing more is there to be read
  // (the watch on the socket then tells of the next arrival).
  virtual bool Emptied(ssize_t got, std::size_t room) const = 0;
  // As sendmsg: writes all of parts, or when it would have to wait (and wait is false) what can
  // go now.
  virtual ssize_t Send(const iovec* parts, int count, bool wait) = 0;
  // As poll: waits at most timeoutMs (-1: without limit) until the stream can go on reading
  // (reading) or writing; >0 when it may, 0 when the time ran out.
  virtual int Await(bool reading, int timeoutMs) = 0;
  // Why a Receive failed with error, for the stream's problem.
  virtual std::string Problem(int error) const = 0;

  // For a reader that takes a whole frame from where its bytes lie (shared memory), past any
  // staging: copies up to room of the bytes that wait into into, taking none, and tells how many
  // wait in all; -1 when the stream cannot tell that without a system call (a socket), or is in
  // a state that only Receive reports (a fault): the reader then receives.
  virtual ssize_t Look(unsigned char* into, std::size_t room) {
    (void)into;
    (void)room;
    return -1;
  }
  // After Look: takes skip bytes and the count after them, copied into into; false (nothing
  // taken) when fewer wait now.
  virtual bool TakeAfter(std::size_t skip, unsigned char* into, std::size_t count) {
    (void)skip;
    (void)into;
    (void)count;
    return false;
  }
};

// SocketStreamIo: the bytes of a connected stream socket, as they are. The socket is not owned.
class SocketStreamIo final : public StreamIo {
 public:
  explicit SocketStreamIo(int fd) : fd_(fd) {}

  ssize_t Receive(unsigned char* into, std::size_t room, bool wait) override;
  bool Emptied(ssize_t got, std::size_t room) const override {
    return got >= 0 && static_cast<std::size_t>(got) < room;
  }
  ssize_t Send(const iovec* parts, int count, bool wait) override;
  int Await(bool reading, int timeoutMs) override;
  std::string Problem(int error) const override;

 private:
  const int fd_;
};

}  // namespace zam::proglibs::ipc2

#endif  // IPC2_SRC_STREAMIO_H
