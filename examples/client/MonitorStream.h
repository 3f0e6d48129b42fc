#ifndef ACCOUNTI_EXAMPLES_MONITORSTREAM_H
#define ACCOUNTI_EXAMPLES_MONITORSTREAM_H

#include <chrono>
#include <string>

namespace accounti_client {

// MonitorStream: the client's end of the server's call monitor (`monitor`, `stats`): opens it
// with one request line (see ipc2/CallMonitorClient.h) and reads the server's lines one at a
// time, never waiting past a slice, so that the command can watch its signal and its timeout.
// A server that refuses the watcher says why in its first line; Open turns that into a
// ClientError (kClientRefused), and a server that cannot be reached into kClientNoServer.
// Threads: one. Lifetime: owns its socket.
class MonitorStream {
 public:
  // Stopped: the server said it stops serving (its last line, not handed out); Ended: the
  // stream ended without that, as after a crash.
  enum class Read { Line, Nothing, Ended, Stopped };

  // Registration name of the server, and the request line.
  MonitorStream(const std::string& name, const std::string& request);
  ~MonitorStream();
  MonitorStream(const MonitorStream&) = delete;
  MonitorStream& operator=(const MonitorStream&) = delete;

  // The next line, without its newline, when one comes within slice; Ended once the server
  // closed. A line longer than 16 MiB ends the stream as well.
  Read Next(std::string& line, std::chrono::milliseconds slice);

 private:
  int fd_ = -1;
  std::string buffer_;
  bool first_ = true;
};

}  // namespace accounti_client

#endif  // ACCOUNTI_EXAMPLES_MONITORSTREAM_H
