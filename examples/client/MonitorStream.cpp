/*
 * Turns a socket's byte stream into lines. The constructor opens the socket or throws, and Next
 * then hands out one line per call from buffer_, receiving more only while no whole line is there.
 * Bytes after a newline stay in buffer_ for later calls, so one receive can serve several.
 */
#include "MonitorStream.h"

#include <ipc2/CallMonitorClient.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "ClientError.h"
#include "ClientExit.h"

namespace accounti_client {

namespace {

constexpr std::size_t kMostLine = std::size_t{16} << 20;
// sizeof counts the closing NUL, so Next subtracts 1: 9 characters are compared and cut, and
// "refused: busy" leaves "busy".
constexpr char kRefused[] = "refused: ";

}  // namespace

MonitorStream::MonitorStream(const std::string& name, const std::string& request) {
  std::string problem;
  fd_ = zam::proglibs::ipc2::CallMonitorClient::Open(name, request, problem);
  if (fd_ < 0) throw ClientError(kClientNoServer, problem);
}

MonitorStream::~MonitorStream() {
  if (fd_ >= 0) ::close(fd_);
}

MonitorStream::Read MonitorStream::Next(std::string& line, std::chrono::milliseconds slice) {
  for (;;) {
    const std::size_t end = buffer_.find('\n');
    if (end != std::string::npos) {
      line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      // Only the server's first line can be its refusal.
      if (first_ && line.compare(0, sizeof kRefused - 1, kRefused) == 0) {
        throw ClientError(kClientRefused, "the server's call monitor refused: " + line.substr(sizeof kRefused - 1));
      }
      first_ = false;
      if (zam::proglibs::ipc2::CallMonitorClient::IsEnd(line)) return Read::Stopped;
      return Read::Line;
    }
    // Reached only with no newline buffered, so this bounds an unfinished line.
    if (buffer_.size() > kMostLine) return Read::Ended;
    pollfd watch{fd_, POLLIN, 0};
    int ready = ::poll(&watch, 1, static_cast<int>(slice.count()));
    // A signal ends the wait early, so the caller gets control back before the slice is over.
    if (ready < 0 && errno == EINTR) return Read::Nothing;
    if (ready == 0) return Read::Nothing;
    char chunk[64 * 1024];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Read::Ended;
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace accounti_client
