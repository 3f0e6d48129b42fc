#ifndef IPC2_SRC_CALLMONITORENDPOINT_H
#define IPC2_SRC_CALLMONITORENDPOINT_H

#include <pthread.h>
#include <sys/types.h>

#include <memory>
#include <string>

namespace zam::proglibs::ipc2 {

class CallTap;
class PeerCredentials;

// CallMonitorEndpoint: a server's second door, beside its socket (RuntimeDirectory::MonitorPath),
// through which its own user and root watch its calls (a CallTap): a monitor sends one request
// line (see CallEventText) and receives either the figures, and the end of the stream, or one
// line per event for as long as it stays.
//
// Who may watch: the peer's credentials (SO_PEERCRED) decide, as for the server's socket, but
// an allowed group does not count here: the calls' arguments are the users' data. Others get
// one line saying why, and a report.
// Bounds: at most kMostSessions monitors at once, a thread each, with at most 4096 events or
// 16 MiB of their bytes queued for each; a request line must come within two seconds and 256
// bytes. A monitor that reads slowly loses events (CallMonitor) and stalls
// only its own thread; the calls never wait for it.
//
// Lifetime: destroying the endpoint stops accepting, removes the socket, and waits for the
// monitors' threads, each of which notices within a fraction of a second and sends its monitor
// the end line (CallEventText::End) as far as the socket takes it at once, so that a monitor can
// tell a server that stops serving from one that crashed.
class CallMonitorEndpoint {
 public:
  static constexpr unsigned int kMostSessions = 8;

  // Listens at path for tap's server name; owner: the user besides root who may watch. Empty,
  // with problem, when it cannot listen.
  static std::unique_ptr<CallMonitorEndpoint> Start(const std::string& path, const std::string& name,
                                                    std::shared_ptr<CallTap> tap, uid_t owner, std::string& problem);
  ~CallMonitorEndpoint();
  CallMonitorEndpoint(const CallMonitorEndpoint&) = delete;
  CallMonitorEndpoint& operator=(const CallMonitorEndpoint&) = delete;

  // Whether peer may watch a server run by owner.
  static bool MayWatch(const PeerCredentials& peer, uid_t owner);

 private:
  struct Shared;
  CallMonitorEndpoint(std::string path, std::shared_ptr<Shared> shared);
  void AcceptLoop();
  void Admit(int fd);

  const std::string path_;
  const std::shared_ptr<Shared> shared_;
  int listenFd_ = -1;
  int wake_[2] = {-1, -1};
  pthread_t thread_{};
  bool threadStarted_ = false;
};

}  // namespace zam::proglibs::ipc2

#endif  // IPC2_SRC_CALLMONITORENDPOINT_H
