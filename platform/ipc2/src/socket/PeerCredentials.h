#ifndef IPC2_SRC_PEERCREDENTIALS_H
#define IPC2_SRC_PEERCREDENTIALS_H

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace zam::proglibs::ipc2 {

// PeerCredentials: who is at the other end of a Unix socket, as the kernel recorded it when the
// peer connected (SO_PEERCRED, and SO_PEERGROUPS for its supplementary groups). The peer cannot
// lie about them, which is why the server's door is checked here and not in user code.
class PeerCredentials {
 public:
  // The credentials of fd's peer, or nothing when the kernel does not tell them.
  static std::optional<PeerCredentials> Of(int fd);

  // By default only the server's own user and root may connect; allowedGroup, when given, lets
  // in the members of one more group (primary or supplementary).
  bool MayConnect(uid_t serverUser, std::optional<gid_t> allowedGroup) const;
  std::string Describe() const;

  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
};

}  // namespace zam::proglibs::ipc2

#endif  // IPC2_SRC_PEERCREDENTIALS_H
