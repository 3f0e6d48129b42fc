#ifndef IPC2_SRC_FRAMEWRITER_H
#define IPC2_SRC_FRAMEWRITER_H

#include <sys/uio.h>

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

#include "Frame.h"
#include "StreamIo.h"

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
// its senders down, and one that reads nothing leaves the sender stuck until the stall time
// breaks the stream.
//
// A frame that must never block its thread (NeverBlock: a release sent from whatever thread let
// go of a proxy) goes into the pending buffer whatever its size, or is written without waiting;
// what the socket does not take at once stays pending, the role stays held, and the caller is
// told (Handed) to have Flush run on a thread that may wait for this peer; a thread that comes
// to wait for the role meanwhile sends it itself.
//
// Stall: a write that makes the frame (or the batch) wait longer than stallMs in all, counted
// across its partial writes, fails as TimedOut; 0: the socket's own send timeout applies.
// A write that fails, or that times out, leaves the stream unusable, possibly with part of a
// frame sent: the thread that saw it gets the failure, every later write fails at once and the
// connection must be closed (deferred frames then die with it, as frames in flight do). Writes
// never raise SIGPIPE.
//
// The role is a word of its own (role_): a writer that finds it free and nothing else to do
// (no frame pending, no writer waiting, no Flush owed, the stream whole) takes it and gives it
// back with one atomic operation each, and takes lock_ only when it finds otherwise.
//
// Threads: any number at once. The socket, or the StreamIo given, is not owned.
class FrameWriter {
 public:
  enum class Result { Written, Lost, TimedOut, Handed };
  enum class Mode { Wait, MayDefer, NeverBlock };

  // queueLimit 0: the pending buffer has no bound.
  explicit FrameWriter(int fd, std::size_t queueLimit = 0, int stallMs = 0);
  // Writes through io, which must outlive the writer.
  explicit FrameWriter(StreamIo& io, std::size_t queueLimit = 0, int stallMs = 0);

  // Written: the frame went to the socket, or waits for the sender at work, which sends it
  // before anything written later. Handed (NeverBlock only): see Flush.
  Result Write(const FrameHeader& header, const unsigned char* payload, std::size_t size, Mode mode = Mode::Wait);
  // After Handed, on a thread that may wait for the peer: sends what is pending and lets the
  // role go. Does nothing when no Flush is owed; a broken stream gives its failure.
  Result Flush();

 private:
  // Without lock_: writes all of parts, or (whole false) what the socket takes without waiting,
  // leaving the rest in parts; 0, or the errno that broke the stream.
  int Send(iovec*& parts, int& count, bool whole);
  // After done bytes of parts were written: parts and count are what is left.
  static void Advance(iovec*& parts, int& count, std::size_t done);
  // With the role and lock_ held: drains pending_ (waiting, or not) and lets the role go unless
  // Handed. Both return with lock_ released.
  Result Drain(std::unique_lock<std::mutex>& lock, bool wait);
  Result Fail(std::unique_lock<std::mutex>& lock, int error);
  // With the role: sends one frame, then gives the role back (or leaves it for Flush: Handed).
  Result SendFrame(unsigned char* head, const unsigned char* payload, std::size_t size, bool wait);
  // Under lock_: the role is taken, or (with attention) marked for its holder to come to lock_
  // as it lets go; false when the role changed meanwhile (look again).
  bool TakeRole();
  bool MarkRole();
  // Under lock_: the role is given up; marked while there is something for lock_'s side.
  void FreeRole();

  // role_'s bits: the sending role is held; something waits for lock_'s side (pending frames,
  // queued writers, a Flush owed, a broken stream), so that the role is not given back fast.
  static constexpr unsigned int kSending = 1;
  static constexpr unsigned int kAttention = 2;

  SocketStreamIo socket_;  // when made for a socket
  StreamIo& io_;
  const std::size_t queueLimit_;
  const int stallMs_;
  // kSending: a thread holds the sending role, or a Flush is owed. Changed under lock_, except
  // by a writer that takes or gives it back with no attention in it.
  std::atomic<unsigned int> role_{0};
  std::mutex lock_;
  std::condition_variable roleFree_;
  bool owed_ = false;      // a NeverBlock write left the role held for Flush
  unsigned int queued_ = 0;  // threads that wait for the role
  bool broken_ = false;
  Result failure_ = Result::Lost;  // what broke the stream, for every later writer
  std::vector<unsigned char> pending_;  // whole frames, in the order they were written
  std::vector<unsigned char> spare_;    // the sender's batch, swapped with pending_ so both keep their capacity
};

}  // namespace zam::proglibs::ipc2

#endif  // IPC2_SRC_FRAMEWRITER_H
