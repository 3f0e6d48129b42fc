/*
 * Connects to a server's monitor socket, sends one request line and hands the open descriptor to
 * the caller, who reads the answer from it and closes it. Open checks the name, the runtime folder
 * and the path length before it makes a socket, and puts the cause of a failure in problem. A
 * refusal by the server is no failure here: it arrives as a line on the descriptor. IsEnd then
 * tells the server's last line from event lines.
 */
#include "ipc2/CallMonitorClient.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "CallEventText.h"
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
  // The terminating NUL must fit too, hence >=.
  if (path.size() >= sizeof address.sun_path) {
    problem = "the monitor's path " + path + " is too long for a socket address";
    return -1;
  }
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // Built before close, which may overwrite errno.
    problem = "the call monitor of " + name + " at " + path + " cannot be reached: " + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return -1;
  }
  const std::string line = request + "\n";
  std::size_t sent = 0;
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

// line comes without its newline, as both tails have none. A JSON end line's first comma is the
// one that opens kEndJson, at index 37; an event has more members after kind.
bool CallMonitorClient::IsEnd(const std::string& line) {
  auto endsWith = [&line](const char* tail) {
    const std::size_t size = std::strlen(tail);
    return line.size() > size && line.compare(line.size() - size, size, tail) == 0;
  };
  // The time (2025-12-23T20:00:00.123456Z) has no blank and an event's line has several: one
  // blank, the end text's first, after a time is the end line, whatever an event's texts carry.
  if (endsWith(CallEventText::kEndText)) {
    // The time takes 27 characters, so the first blank must be at index 27 and the Z at 26.
    const std::size_t time = line.size() - std::strlen(CallEventText::kEndText);
    return line.find(' ') == time && std::isdigit(static_cast<unsigned char>(line[0])) && line[time - 1] == 'Z';
  }
  // In JSON every text is quoted, so the object's own end can only be the end line's.
  return line.rfind("{\"time\":\"", 0) == 0 && endsWith(CallEventText::kEndJson) &&
         line.find(',') == line.size() - std::strlen(CallEventText::kEndJson);
}

}  // namespace zam::proglibs::ipc2
