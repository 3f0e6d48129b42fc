#include "RuntimeDirectory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "TransportSettings.h"

namespace zam::proglibs::ipc2 {

namespace {

std::string ModeOf(const struct stat& status) {
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
  return mode;
}

std::string NotOwnedBy(uid_t owner, uid_t user) {
  return "it belongs to user " + std::to_string(owner) + ", not to user " + std::to_string(user);
}

}  // namespace

RuntimeDirectory RuntimeDirectory::Of(const TransportSettings& settings) {
  if (!settings.runtimeDir.empty()) return RuntimeDirectory(settings.runtimeDir, true);
  if (!settings.userRuntimeDir.empty()) return RuntimeDirectory(settings.userRuntimeDir + "/ipc2");
  return RuntimeDirectory("/tmp/ipc2-" + std::to_string(::geteuid()));
}

bool RuntimeDirectory::Prepare(std::optional<gid_t> group, std::string& problem) const {
  if (::mkdir(path_.c_str(), 0700) != 0 && errno != EEXIST) {
    problem = std::string("it cannot be created: ") + std::strerror(errno);
    return false;
  }
  if (group) {
    // Through a descriptor of the folder itself: what is changed is what was examined. A
    // symbolic link or a folder of another user is left alone and refused by the check.
    int fd = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat status {};
    if (fd >= 0 && ::fstat(fd, &status) == 0 && status.st_uid == ::geteuid()) {
      int error = 0;
      if (status.st_gid != *group && ::fchown(fd, static_cast<uid_t>(-1), *group) != 0) {
        error = errno;
      } else if (::fchmod(fd, 0710) != 0) {
        error = errno;
      }
      if (error != 0) {
        ::close(fd);
        problem = "it cannot be given to the group " + std::to_string(*group) + ": " + std::strerror(error) +
                  " (the server's user must be root or a member of that group)";
        return false;
      }
    }
    if (fd >= 0) ::close(fd);
  }
  if (CheckForServer(group, problem)) return true;
  if (problem.empty()) problem = "it vanished while it was created";
  return false;
}

bool RuntimeDirectory::Examine(struct stat& status, std::string& problem) const {
  problem.clear();
  if (::lstat(path_.c_str(), &status) != 0) {
    if (errno != ENOENT) problem = std::string("it cannot be examined: ") + std::strerror(errno);
    return false;
  }
  if (!S_ISDIR(status.st_mode)) {
    problem = "it is not a folder";
    return false;
  }
  return true;
}

bool RuntimeDirectory::CheckForServer(std::optional<gid_t> group, std::string& problem) const {
  struct stat status {};
  if (!Examine(status, problem)) return false;
  if (status.st_uid != ::geteuid()) {
    problem = NotOwnedBy(status.st_uid, ::geteuid());
    return false;
  }
  if (!group) {
    if ((status.st_mode & 077) == 0) return true;
    problem = "it has mode " + ModeOf(status) + "; nobody but its owner may have rights on it";
    return false;
  }
  if (status.st_gid != *group) {
    problem = "its group is " + std::to_string(status.st_gid) + ", not the allowed group " + std::to_string(*group);
    return false;
  }
  if ((status.st_mode & 027) == 0) return true;
  problem = "it has mode " + ModeOf(status) + "; only its owner may write to it, and only its group enter it";
  return false;
}

bool RuntimeDirectory::CheckForClient(const std::string& socketPath, std::string& problem) const {
  struct stat status {};
  if (!Examine(status, problem)) return false;
  // Sticky or not: a folder others may write to lets them make the socket before its server.
  if ((status.st_mode & 022) != 0) {
    problem = "it has mode " + ModeOf(status) + "; nobody but its owner may write to it";
    return false;
  }
  const uid_t user = ::geteuid();
  if (status.st_uid == user || (named_ && status.st_uid == 0)) return true;
  if (!named_) {
    problem = NotOwnedBy(status.st_uid, user);
    return false;
  }
  // Another user's folder, named for this client: its owner serves there, and nobody else may
  // have put the socket in it. No socket yet is no server, which connecting finds out.
  struct stat socket {};
  if (::lstat(socketPath.c_str(), &socket) != 0) {
    if (errno == ENOENT) return true;
    problem = "its socket " + socketPath + " cannot be examined: " + std::strerror(errno);
    return false;
  }
  if (S_ISSOCK(socket.st_mode) && socket.st_uid == status.st_uid) return true;
  problem = "it belongs to user " + std::to_string(status.st_uid) + ", who does not own the socket " + socketPath;
  return false;
}

bool RuntimeDirectory::SocketPath(const std::string& name, std::string& path, std::string& problem) const {
  // A leading dot is kept for the name locks beside the sockets.
  if (name.empty() || name[0] == '.' || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos) {
    problem = "the name cannot name a socket file";
    return false;
  }
  path = path_ + "/" + name;
  if (path.size() >= sizeof(sockaddr_un{}.sun_path)) {
    problem = "the socket path " + path + " is too long for a socket address";
    return false;
  }
  return true;
}

}  // namespace zam::proglibs::ipc2
