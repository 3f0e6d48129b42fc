#ifndef IPC2_SRC_ADOPTEDSOCKETS_H
#define IPC2_SRC_ADOPTEDSOCKETS_H

#include <string>

namespace zam::proglibs::ipc2 {

// AdoptedSockets: listening sockets this process was handed for a registration name (socket
// activation), until the registration under that name takes its socket. Never destroyed, as
// the server registry is not. Threads: any.
class AdoptedSockets {
 public:
  // Keeps fd for name; a socket kept for name before is closed.
  static void Keep(const std::string& name, int fd);
  // The socket kept for name, which the caller now owns; -1 when there is none.
  static int Take(const std::string& name);
  // Why fd, a socket handed over for a registration, cannot serve it at path; empty when it can.
  // It is made ready for the accept loop (non-blocking, closed on exec).
  static std::string Problem(int fd, const std::string& path);
};

}  // namespace zam::proglibs::ipc2

#endif  // IPC2_SRC_ADOPTEDSOCKETS_H
