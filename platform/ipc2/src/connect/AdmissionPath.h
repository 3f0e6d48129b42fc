#ifndef IPC2_SRC_ADMISSIONPATH_H
#define IPC2_SRC_ADMISSIONPATH_H

#include <memory>
#include <string>

#include "CallTap.h"
#include "TransportSettings.h"

namespace zam::proglibs::ipc2 {

class Door;

// AdmissionPath: the one way in for every socket a server accepts, whatever its transport,
// whose own steps sit behind its door (LocalDoor, TlsDoor): who the peer is, the quota of
// sockets that sent no hello yet, the registration the socket comes to, its own CallEngine
// with the server's CallTap, then on the connection's first thread the door's opening and the
// hellos (Greeting). So every connection, local or TLS, reaches the tap, the quotas and the
// monitor alike.
//
// Threads: Admit runs on the accepting thread, which runs no user code and never waits for a
// client: all that waits runs on the connection's first thread.
// Lifetime: a socket refused on the accepting thread is closed there; an admitted one is its
// engine's, which keeps the door and the admission until the greeting ends. Nothing here
// refers to the listener afterwards: its connections outlive it.
class AdmissionPath {
 public:
  // The registered server a socket comes to; borrowed for the call.
  struct Entry {
    const std::string& name;
    const void* owner;  // the registering connector, to tell its registration apart
    const TransportSettings& settings;
    const std::shared_ptr<CallTap>& tap;  // empty with IPC2_CALL_MONITOR=off
  };

  static void Admit(std::shared_ptr<Door> door, const Entry& entry);
};

}  // namespace zam::proglibs::ipc2

#endif  // IPC2_SRC_ADMISSIONPATH_H
