#ifndef IPC2_SRC_LANEJOIN_H
#define IPC2_SRC_LANEJOIN_H

#include "Admission.h"
#include "ServerRegistry.h"

namespace zam::proglibs::ipc2 {

class CallEngine;
class Door;
struct Frame;

// LaneJoin: a socket whose first frame is a Join: it joins an open connection of the same
// process (and, for TLS, the same certificate) as one more lane, found by the key the join
// carries in the lane table. It takes a place among the user's lanes, apart from the
// connections: joined lanes never crowd out a first connection. A join that finds no
// connection, or one with the most lanes, is reported and refused; the client goes on with the
// sockets it has.
//
// Threads: on the joining socket's first thread, within its greeting (Greeting).
// Lifetime: the lane's engine is handed to the connection it joins, which then keeps it.
class LaneJoin {
 public:
  // False ends the socket: refused (the client told why) or failed (reported).
  static bool Join(CallEngine& engine, Door& door, const Frame& frame,
                   const ServerRegistry::Registration& registration, Admission& admission);
};

}  // namespace zam::proglibs::ipc2

#endif  // IPC2_SRC_LANEJOIN_H
