/*
 * Finds a server's monitor socket through the runtime folder, connects to it and sends one request
 * line. On success the caller owns the connected descriptor and reads the answer from it; on
 * failure it gets -1 with the reason in problem.
 */
#include "ipc2/CallMonitorClient.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "RuntimeDirectory.h"
#include "TransportSettings.h"

namespace zam::proglibs::ipc2 {

int CallMonitorClient::Open(const std::string& name, const std::string& request, std::string& problem) {
  const TransportSettings settings = TransportSettings::FromEnvironment();
  const RuntimeDirectory directory = RuntimeDirectory::Of(settings);
  std::string socketPath;
  if (!directory.SocketPath(name, socketPath, problem)) return -1;
  const std::string path = directory.MonitorPath(name);
  std::string why;
  if (!directory.CheckForClient(path, why)) {
    problem = why.empty() ? "no server " + name + " runs here (" + directory.Path() + " does not exist)"
                          : "the runtime folder " + directory.Path() + " is refused: " + why;
    return -1;
  }
  sockaddr_un address{};
  // The terminating zero must fit too, since the copy below includes it: on Linux sun_path has 108
  // bytes, so 107 characters are the most.
  if (path.size() >= sizeof address.sun_path) {
    problem = "the monitor's path " + path + " is too long for a socket address";
    return -1;
  }
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // The errno text is taken before close, which may change it.
    problem = "the call monitor of " + name + " at " + path + " cannot be reached: " + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return -1;
  }
  const std::string line = request + "\n";
  std::size_t sent = 0;
  // A stream socket may take part of the line, so sending resumes at sent. MSG_NOSIGNAL makes a
  // closed peer an error here instead of a SIGPIPE.
  while (sent < line.size()) {
    ssize_t n = ::send(fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      problem = "the call monitor of " + name + " took no request: " + std::strerror(errno);
      ::close(fd);
      return -1;
    }
    sent += static_cast<std::size_t>(n);
  }
  return fd;
}

}  // namespace zam::proglibs::ipc2
