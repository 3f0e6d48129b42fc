#ifndef IPC2_SRC_FRAMEWRITER_H
#define IPC2_SRC_FRAMEWRITER_H

#include <sys/uio.h>

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

#include "Frame.h"

namespace zam::proglibs::ipc2 {

// FrameWriter: puts whole frames on one socket, header and payload in one gather write; frames
// of several threads never interleave.
//
// One thread at a time holds the sending role and writes without any lock held. A frame that
// may be deferred (the sender waits for an answer anyway, or is itself an answer) and that
// arrives while another thread sends is copied to a pending buffer and the call returns at once;
// the sender drains that buffer, in one write, before it lets the role go. So many threads on
// one connection cost one system call per batch, not one each, and none of them sleeps on a
// lock held across a write. A frame that may not be deferred waits for the role.
//
// The pending buffer holds what the peer has not taken yet, at most queueLimit bytes (and any
// one frame when it is empty, so that a single large frame always goes). A frame past that
// waits for the role, as a frame that may not be deferred does: a peer that reads slowly slows
// its senders down, and one that reads nothing leaves the sender stuck until the socket's send
// timeout (set by the connection) breaks the stream.
//
// A write that fails, or that times out (SO_SNDTIMEO: the peer took nothing for that long), leaves
// the stream unusable, possibly with part of a frame sent: the thread that saw it gets the
// failure, every later write fails at once and the connection must be closed (deferred frames
// then die with it, as frames in flight do). Writes never raise SIGPIPE.
//
// Threads: any number at once. The socket is not owned.
class FrameWriter {
 public:
  enum class Result { Written, Lost, TimedOut };

  // queueLimit 0: the pending buffer has no bound.
  explicit FrameWriter(int fd, std::size_t queueLimit = 0);

  // Written: the frame went to the socket, or (mayDefer) waits for the sender at work, which
  // sends it before anything written later.
  Result Write(const FrameHeader& header, const unsigned char* payload, std::size_t size, bool mayDefer = false);

 private:
  // Without lock_: writes all of parts; 0, or the errno that broke the stream.
  int Send(iovec* parts, int count);

  const int fd_;
  const std::size_t queueLimit_;
  std::mutex lock_;
  std::condition_variable roleFree_;
  bool sending_ = false;   // a thread holds the sending role
  unsigned int queued_ = 0;  // threads that wait for the role
  bool broken_ = false;
  Result failure_ = Result::Lost;  // what broke the stream, for every later writer
  std::vector<unsigned char> pending_;  // whole frames, in the order they were written
  std::vector<unsigned char> spare_;    // the sender's batch, swapped with pending_ so both keep their capacity
};

}  // namespace zam::proglibs::ipc2

#endif  // IPC2_SRC_FRAMEWRITER_H
