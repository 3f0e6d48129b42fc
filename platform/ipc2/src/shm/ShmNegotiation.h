#ifndef IPC2_SRC_SHMNEGOTIATION_H
#define IPC2_SRC_SHMNEGOTIATION_H

#include <chrono>
#include <memory>
#include <string>

#include "ShmRegion.h"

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
// The client makes the memory of its offer while the server answers its hello (Prepare), and
// the server, after its hello, looks for the Memory frame a while (the spin of IPC2_SPIN_US)
// before it sleeps: the frame comes right behind the client's reading of that hello. So the
// move costs a connect no system call on its path beyond the frame's.
// The client has sent nothing else when it reads the server's hello, and the server nothing
// else when it reads the Memory frame: each side reads exactly the frames it is owed.
// Threads: the greeting's (each end's only thread on the channel then).
class ShmNegotiation {
 public:
  using Clock = std::chrono::steady_clock;

  // Client: one lane's offer, from its hello (or join) to the server's answer: the channel that
  // may move (null: none can), the ring offered (0: none), and the memory made for it meanwhile.
  struct Offering {
    ShmFrameChannel* channel = nullptr;
    unsigned char ringLog = 0;
    std::unique_ptr<ShmRegion> memory;
  };

  // What this end puts in its hello or join: 0 when it offers nothing.
  static unsigned char Offer(const TransportSettings& settings);
  // What a server answers to offered: 0 for nothing.
  static unsigned char Accept(unsigned char offered, const TransportSettings& settings);
  // Client, once its hello (or join) is sent: makes the memory of what offering offers, if it
  // can move; memory that cannot be had is left to Give to report.
  static void Prepare(Offering& offering);
  // Client, after a hello that answered accepted to offering: sends the memory (the one made
  // before when it has the accepted ring, else one made now) and moves the lane; false, with
  // problem, when the connection cannot go on.
  static bool Give(Offering& offering, unsigned char accepted, std::string& problem);
  // Server, after its hello accepted ringLog: takes the client's memory, by deadline, and moves
  // the lane; it looks for the frame spinUs before it sleeps. False, with problem, when the
  // connection cannot go on.
  static bool Take(ShmFrameChannel& channel, unsigned char ringLog, Clock::time_point deadline, int spinUs,
                   std::string& problem);
};

}  // namespace zam::proglibs::ipc2

#endif  // IPC2_SRC_SHMNEGOTIATION_H
