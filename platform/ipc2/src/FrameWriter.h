#ifndef IPC2_SRC_FRAMEWRITER_H
#define IPC2_SRC_FRAMEWRITER_H

#include <cstddef>
#include <mutex>

#include "Frame.h"

namespace zam::proglibs::ipc2 {

// FrameWriter: puts whole frames on one socket, header and payload in one gather write. Its
// lock is held for the write alone, so that frames of several threads never interleave; it is
// never held while anything else happens.
//
// A write that fails, or that times out (SO_SNDTIMEO, set when calls have a timeout), leaves
// the stream unusable, possibly with part of a frame sent: every later write fails at once and
// the connection must be closed. Writes never raise SIGPIPE.
//
// Threads: any number at once. The socket is not owned.
class FrameWriter {
 public:
  enum class Result { Written, Lost, TimedOut };

  explicit FrameWriter(int fd);

  Result Write(const FrameHeader& header, const unsigned char* payload, std::size_t size);

 private:
  const int fd_;
  std::mutex lock_;
  bool broken_ = false;  // guarded by lock_
};

}  // namespace zam::proglibs::ipc2

#endif  // IPC2_SRC_FRAMEWRITER_H
