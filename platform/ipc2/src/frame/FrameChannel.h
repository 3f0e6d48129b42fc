#ifndef IPC2_SRC_FRAMECHANNEL_H
#define IPC2_SRC_FRAMECHANNEL_H

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>

#include "Frame.h"
#include "FrameReader.h"
#include "FrameWriter.h"
#include "ipc2/Caller.h"

namespace zam::proglibs::ipc2 {

// FrameChannel: one end of one byte stream to a peer, carried as whole frames, and the watch on
// it. It knows nothing of calls; the call engine above it (CallEngine) does. A transport brings
// a channel (SocketFrameChannel: a Unix stream socket, or a TLS session over TCP; ShmFrameChannel:
// a socket whose frames move into shared memory after the hellos; MemoryFrameChannel: frames fed
// by hand, for tests and fuzzing) and the engine is the same over all of them.
//
// Reading: one thread at a time (the engine's reader role). Read takes the next whole frame as
// FrameReader does: Block waits (until the deadline, when one is given), NoWait takes what has
// arrived, BufferedOnly only what an earlier read brought.
// Writing: any number of threads at once; frames never interleave; modes and results as
// FrameWriter's. Handed asks for Flush on a thread that may wait for the peer.
// Watching: the process's reactor watches the channel's descriptor (WatchDescriptor) for the
// engine; a thread that has just served may spin for the next news first (SpinForNews), or,
// on shared memory, sleep on the channel a little (ParkForNews).
// Shutdown ends both directions: a blocked read returns, later writes fail.
// The channel's resources (its descriptors) go with the object, never before, so that no thread
// can touch a number reused meanwhile.
class FrameChannel {
 public:
  using Clock = std::chrono::steady_clock;
  using ReadStatus = FrameReader::Status;
  using ReadMode = FrameReader::Mode;
  using WriteResult = FrameWriter::Result;
  using WriteMode = FrameWriter::Mode;

  virtual ~FrameChannel() = default;

  virtual ReadStatus Read(Frame& frame, ReadMode mode, const Clock::time_point* deadline) = 0;
  // Why the stream cannot go on, after Read said Failed.
  virtual const std::string& ReadProblem() const = 0;
  // True when the last read found no more than it took: nothing is left unseen.
  virtual bool Drained() const = 0;
  // False when a BufferedOnly read would find nothing, so that the reader need not try.
  virtual bool MayHaveBuffered() const { return true; }
  // When the frame in progress runs out of time; Clock::time_point::max() for none.
  virtual Clock::time_point FrameDue() const = 0;
  // The bytes of the frame in progress read so far, 0 between frames; the reader role's.
  virtual std::size_t FrameProgress() const { return 0; }
  // The largest payload taken from the next frame on.
  virtual void SetReadLimit(unsigned int limit) = 0;
  virtual unsigned int ReadLimit() const = 0;

  virtual WriteResult Write(const FrameHeader& header, const unsigned char* payload, std::size_t size,
                            WriteMode mode) = 0;
  virtual WriteResult Flush() = 0;

  // The descriptor that the process's reactor watches (readable when the stream has news, or
  // asked to be: BeforeWatch); -1 when there is none, and the engine cannot serve the channel.
  virtual int WatchDescriptor() const = 0;
  // A spin for news (within the channel's spin budget, SpinBudget), never sleeping: for a
  // thread that has just served, before it gives the channel back to the reactor. True when
  // news came.
  virtual bool SpinForNews() { return false; }
  // Whether the next SpinForNews would spin (or look) at all, decided now (SpinBudget::Grants):
  // false counts as that spin, which the thread then skips.
  virtual bool WillSpin() { return true; }
  // For a thread that has just served and may not spin, on a channel whose news wake a thread
  // that sleeps on it (shared memory): whether it may sleep on the channel for the next news
  // (park) rather than give it back to the reactor, as the channel's parks of late allow
  // (those that ran out back off as spins do); decided now, as WillSpin.
  virtual bool WillPark() { return false; }
  // The park: sleeps on the channel a little (ShmLane: kParkUs), until news come, the channel
  // ends or cut is set (by the serving pool, which wants the thread: it then calls Wake); true
  // when news came.
  virtual bool ParkForNews(const std::atomic<bool>& cut) {
    (void)cut;
    return false;
  }
  // Ends a ParkForNews under way once its cut is set: any thread, quick, takes no lock.
  virtual void Wake() {}
  // Right before the engine arms the reactor's watch on WatchDescriptor: a channel whose news
  // does not make the descriptor readable by itself (shared memory) asks its peer for a wake
  // from here on. True when news is there already: the engine then takes it, not arming.
  virtual bool BeforeWatch() { return false; }
  // The channel has carried nothing for a while (kRestAfter): it gives back the memory it can
  // (the reader's staging pages, a shared-memory lane's pages), to have it again at its next
  // frame. With the reader role held; writers may write meanwhile.
  virtual void Rest() {}
  static constexpr std::chrono::milliseconds kRestAfter{500};

  virtual void Shutdown() = 0;
  // Who is at the other end, as the transport knows it (never from what the peer sends).
  virtual const CallerIdentity& Peer() const = 0;
  // True once, after the channel first kept a spin for news short because the peer's whole
  // frames no longer paid for it (SpinBudget), so that the engine reports it; any thread.
  virtual bool TakeSpinCutBack() { return false; }
};

}  // namespace zam::proglibs::ipc2

#endif  // IPC2_SRC_FRAMECHANNEL_H
