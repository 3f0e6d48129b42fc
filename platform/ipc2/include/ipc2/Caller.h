#ifndef IPC2_CALLER_H
#define IPC2_CALLER_H

#include <sys/types.h>

#include <optional>
#include <string>

#include "ipc2/Api.h"

namespace zam::proglibs::ipc2 {

// Who sent a request: the user, group and process of the peer, as the kernel gave them when
// the connection was made (the socket's credentials), or this process for a connection within
// it. A peer cannot claim another identity: nothing of it comes from what the peer sends.
// A peer on another host (TLS over TCP) is no user of this machine: its uid and gid are -1
// (nobody's), its pid 0, and subject holds the subject of the certificate it proved it holds
// (CN=host1,O=Site), checked against the server's authority.
struct CallerIdentity {
  uid_t uid = 0;
  gid_t gid = 0;
  pid_t pid = 0;
  std::string subject;  // empty for a peer on this machine

  // True for a peer of another host, known by its certificate and by no local user id.
  bool Remote() const { return !subject.empty(); }
};

// Caller: the identity of the peer whose request the calling thread serves. The runtime sets it
// on the thread for as long as it serves a request (an implementation, and anything it calls,
// sees it), and a nested callback served on the same thread while it waits sees its own caller
// until it returns. Threads: each thread sees only its own request's caller.
class IPC2_API Caller {
 public:
  // Empty on a thread that serves no request of a peer now.
  static std::optional<CallerIdentity> Current();

  // For transports: identity is the caller of what this thread serves while the scope lives.
  class IPC2_API Scope {
   public:
    explicit Scope(const CallerIdentity& identity);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    const CallerIdentity* const previous_;
  };
};

}  // namespace zam::proglibs::ipc2

#endif  // IPC2_CALLER_H
