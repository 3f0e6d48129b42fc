#ifndef ACCOUNTI_TESTS_TRANSPORT_PEERPROCESS_H
#define ACCOUNTI_TESTS_TRANSPORT_PEERPROCESS_H

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace transport_test {

// PeerProcess: the transport tests' helper program (TransportPeer) running as a process of its
// own, with a pipe to its standard input and one from its standard output. Every wait is
// bounded; the destructor kills the process if it still runs and always reaps it.
class PeerProcess {
 public:
  // args: the helper's arguments; environment: NAME=VALUE entries added to this process's own.
  explicit PeerProcess(const std::vector<std::string>& args, const std::vector<std::string>& environment = {});
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  pid_t Pid() const { return pid_; }
  // The next line the helper writes; empty when none comes within timeout or it has ended.
  std::string ReadLine(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Reads lines until one equals line; false when none does in time.
  bool WaitForLine(const std::string& line, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  void WriteLine(const std::string& line);
  // Ends the helper's input: a serving helper unregisters and exits.
  void CloseInput();
  void Kill(int signal);
  // The exit code (128 + the signal for a killed helper), or -1 when it has not ended in time.
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));

 private:
  pid_t pid_ = -1;
  int pidFd_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string buffered_;
  int status_ = -1;
};

}  // namespace transport_test

#endif  // ACCOUNTI_TESTS_TRANSPORT_PEERPROCESS_H
