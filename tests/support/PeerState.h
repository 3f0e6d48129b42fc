#ifndef ACCOUNTI_TESTS_TRANSPORT_PEERSTATE_H
#define ACCOUNTI_TESTS_TRANSPORT_PEERSTATE_H

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <accounti/IServerSession.h>

#include "CallerLock.h"

namespace transport_test {

// What one process of a transport test shares between its PeerStubs and sessions: a lock that
// a caller holds around a call and that a callback takes again, blocked calls that the test
// releases, the sessions handed out, and events ("block", "nested-lost") that the test waits
// for (a helper process also prints them, one a line).
// Threads: any.
class PeerState {
 public:
  using Clock = std::chrono::steady_clock;

  // The lock a caller may hold across a call; a callback takes it within two seconds or
  // records that it could not (it would wait forever if the callback ran on another thread).
  CallerLock callerLock;

  void Event(const std::string& name);
  // Waits until name has happened count times in all; false after timeout.
  bool WaitForEvent(const std::string& name, int count, std::chrono::milliseconds timeout);
  int Events(const std::string& name);
  std::function<void(const std::string&)> onEvent;  // set before any call

  // Blocks until Release or timeout; true when released.
  bool Block(std::chrono::milliseconds timeout);
  void Release();
  // True once n callers are inside at the same time, false when they are not within timeout.
  bool Rendezvous(int n, std::chrono::milliseconds timeout);

  std::shared_ptr<zam::iface::accounti::IServerSession> Session(int index);
  int LiveSessions();

  void AddReport(const std::string& message);
  std::string Reports();

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::map<std::string, int> events_;
  bool released_ = false;
  int inside_ = 0;
  int met_ = 0;
  std::map<int, std::weak_ptr<zam::iface::accounti::IServerSession>> sessions_;
  std::vector<std::string> reports_;
};

}  // namespace transport_test

#endif  // ACCOUNTI_TESTS_TRANSPORT_PEERSTATE_H
