#ifndef IPC2_SRC_GREETING_H
#define IPC2_SRC_GREETING_H

#include "Admission.h"
#include "ServerRegistry.h"

namespace zam::proglibs::ipc2 {

class CallEngine;
class Door;

// Greeting: the server's half of the hellos, once the door has opened the socket. The client's
// first frame must come within the connect timeout, under the hello's own small limit: a hello
// that asks only for modules the server carries (and has its protocol checksum, when both have
// one) makes a connection, with a place among the user's connections, the root stub from the
// registration's factory, a key for further lanes (IPC2_LANES), the shared ring the door
// accepts, and the connector told (ClientConnected); a Join makes the socket a lane (LaneJoin).
// A client that is refused learns why from the server's hello or a refusal frame, and the
// report comes first.
//
// Threads: on the connection's first thread, which runs the registration's factory and the
// connector's ClientConnected: user code, with no lock held.
// Lifetime: a socket that is not let in gives its place up at once, not when its last thread
// goes; one that is keeps it in its connection.
class Greeting {
 public:
  // False ends the socket.
  static bool Greet(CallEngine& engine, Door& door, const ServerRegistry::Registration& registration,
                    Admission& admission);

 private:
  static bool GreetOnce(CallEngine& engine, Door& door, const ServerRegistry::Registration& registration,
                        Admission& admission);
};

}  // namespace zam::proglibs::ipc2

#endif  // IPC2_SRC_GREETING_H
