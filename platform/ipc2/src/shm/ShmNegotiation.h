#ifndef IPC2_SRC_SHMNEGOTIATION_H
#define IPC2_SRC_SHMNEGOTIATION_H

#include <chrono>
#include <string>

namespace zam::proglibs::ipc2 {

class ShmFrameChannel;
class TransportSettings;

// ShmNegotiation: how a lane moves from its socket into shared memory, after its hellos.
//   1. A client that offers it (IPC2_SHM auto) ends its hello (or its join) with the shared ring
//      byte: log2 of its ring size.
//   2. A server that offers it too answers with its hello ending in the byte of the smaller of
//      the two sizes; else its hello has none, and the lane stays on the socket.
//   3. The client then sends, as the first frame after the hellos, a Memory frame with the
//      lane's sealed memfd attached (SCM_RIGHTS), and moves to it at once; the server reads that
//      frame straight off the socket (so that the descriptor is not lost to a plain read), checks
//      the memory (ShmRegion::Adopt) and moves to it. A client that cannot make the memory sends
//      the frame without one, and both stay on the socket.
// The client has sent nothing else when it reads the server's hello, and the server nothing
// else when it reads the Memory frame: each side reads exactly the frames it is owed.
// Threads: the greeting's (each end's only thread on the channel then).
class ShmNegotiation {
 public:
  using Clock = std::chrono::steady_clock;

  // What this end puts in its hello or join: 0 when it offers nothing.
  static unsigned char Offer(const TransportSettings& settings);
  // What a server answers to offered: 0 for nothing.
  static unsigned char Accept(unsigned char offered, const TransportSettings& settings);
  // Client, after a hello that answered accepted to its offer (channel null: it offered
  // nothing): sends the memory and moves the lane; false, with problem, when the connection
  // cannot go on.
  static bool Give(ShmFrameChannel* channel, unsigned char offered, unsigned char accepted, std::string& problem);
  // Server, after its hello accepted ringLog: takes the client's memory, by deadline, and moves
  // the lane; false, with problem, when the connection cannot go on.
  static bool Take(ShmFrameChannel& channel, unsigned char ringLog, Clock::time_point deadline, std::string& problem);
};

}  // namespace zam::proglibs::ipc2

#endif  // IPC2_SRC_SHMNEGOTIATION_H
