#include "PeerCredentials.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace zam::proglibs::ipc2 {

std::optional<PeerCredentials> PeerCredentials::Of(int fd) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof credentials) {
    return std::nullopt;
  }
  PeerCredentials peer;
  peer.pid = credentials.pid;
  peer.uid = credentials.uid;
  peer.gid = credentials.gid;
#ifdef SO_PEERGROUPS
  // Supplementary groups matter only for an allowed group; a kernel without them leaves the
  // primary group to decide.
  std::vector<gid_t> groups(64);
  for (int attempt = 0; attempt < 4; ++attempt) {
    socklen_t size = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &size) == 0) {
      groups.resize(size / sizeof(gid_t));
      peer.groups = std::move(groups);
      break;
    }
    // ERANGE tells the size needed; the kernel caps a process's groups at 65536.
    if (errno != ERANGE || size / sizeof(gid_t) <= groups.size() || size / sizeof(gid_t) > 65536) break;
    groups.resize(size / sizeof(gid_t));
  }
#endif
  return peer;
}

bool PeerCredentials::MayConnect(uid_t serverUser, std::optional<gid_t> allowedGroup) const {
  if (uid == serverUser || uid == 0) return true;
  if (!allowedGroup) return false;
  return gid == *allowedGroup || std::find(groups.begin(), groups.end(), *allowedGroup) != groups.end();
}

std::string PeerCredentials::Describe() const {
  return "user " + std::to_string(uid) + ", group " + std::to_string(gid) + ", process " + std::to_string(pid);
}

}  // namespace zam::proglibs::ipc2
