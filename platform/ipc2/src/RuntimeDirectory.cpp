/*
 * Picks the folder for the server sockets, creates and vets it, and builds the socket paths inside
 * it. Failures come back as false with a text in problem. SocketPath only composes text, so it
 * says nothing about the folder's state.
 */
#include "RuntimeDirectory.h"

#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "TransportSettings.h"

namespace zam::proglibs::ipc2 {

RuntimeDirectory RuntimeDirectory::Of(const TransportSettings& settings) {
  if (!settings.runtimeDir.empty()) return RuntimeDirectory(settings.runtimeDir);
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  // An empty variable counts as unset. The fallback carries the effective user id, such as
  // /tmp/ipc2-1000, so users do not share a folder.
  if (xdg != nullptr && *xdg != '\0') return RuntimeDirectory(std::string(xdg) + "/ipc2");
  return RuntimeDirectory("/tmp/ipc2-" + std::to_string(::geteuid()));
}

bool RuntimeDirectory::Prepare(std::string& problem) const {
  // A folder that already exists is accepted here, so Check must still examine its owner and mode.
  if (::mkdir(path_.c_str(), 0700) != 0 && errno != EEXIST) {
    problem = std::string("it cannot be created: ") + std::strerror(errno);
    return false;
  }
  if (Check(problem)) return true;
  if (problem.empty()) problem = "it vanished while it was created";
  return false;
}

// False with an empty problem means that the folder does not exist, which Prepare turns into a
// text of its own.
bool RuntimeDirectory::Check(std::string& problem) const {
  problem.clear();
  struct stat status {};
  // lstat: a symbolic link in the folder's place could point anywhere, and is refused.
  if (::lstat(path_.c_str(), &status) != 0) {
    if (errno != ENOENT) problem = std::string("it cannot be examined: ") + std::strerror(errno);
    return false;
  }
  if (!S_ISDIR(status.st_mode)) {
    problem = "it is not a folder";
    return false;
  }
  if (status.st_uid != ::geteuid()) {
    problem = "it belongs to user " + std::to_string(status.st_uid) + ", not to user " + std::to_string(::geteuid());
    return false;
  }
  // Any group or other bit refuses: 0750 & 077 leaves 050, while 0700 leaves 0.
  if ((status.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
    problem = std::string("it has mode ") + mode + "; nobody but its owner may have rights on it";
    return false;
  }
  return true;
}

bool RuntimeDirectory::SocketPath(const std::string& name, std::string& path, std::string& problem) const {
  // A leading dot is kept for the name locks beside the sockets.
  if (name.empty() || name[0] == '.' || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos) {
    problem = "the name cannot name a socket file";
    return false;
  }
  path = path_ + "/" + name;
  // >= keeps room for the terminating null: a 108-byte sun_path takes at most 107 characters.
  if (path.size() >= sizeof(sockaddr_un{}.sun_path)) {
    problem = "the socket path " + path + " is too long for a socket address";
    return false;
  }
  return true;
}

}  // namespace zam::proglibs::ipc2
