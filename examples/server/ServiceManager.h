#ifndef ACCOUNTI_EXAMPLES_SERVICEMANAGER_H
#define ACCOUNTI_EXAMPLES_SERVICEMANAGER_H

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace accounti_server {

// ServiceManager: what the server tells the service manager that started it (the notify
// protocol, through libsystemd): that it is ready, its status, that it stops, and while it runs
// that it is alive (the watchdog, when the manager set one). Everything is a no-op when the
// server was not started that way (no NOTIFY_SOCKET).
// The watchdog is kept only while healthy() says so: a server that can no longer take clients
// stops petting it, and the manager restarts it.
// Threads: one owner; the watchdog runs on a thread of its own, ended by Stopping or the
// destructor.
class ServiceManager {
 public:
  explicit ServiceManager(std::function<bool()> healthy);
  ~ServiceManager();
  ServiceManager(const ServiceManager&) = delete;
  ServiceManager& operator=(const ServiceManager&) = delete;

  void Ready(const std::string& status);
  void Stopping(const std::string& status);

  // True when stderr is a stream of the journal (JOURNAL_STREAM names it), so that log lines
  // may carry the priority prefixes the journal reads.
  static bool StderrIsJournal();
  // Socket activation: when the manager handed this process a socket (LISTEN_FDS), gives it to
  // the runtime for the registration under name. Empty when all is well (or nothing was
  // handed), else why the process cannot start with what it was handed.
  static std::string TakeListeningSocket(const std::string& name);

 private:
  void EndWatchdog();

  std::function<bool()> healthy_;
  std::mutex lock_;
  std::condition_variable wake_;
  bool ending_ = false;
  std::thread watchdog_;
};

}  // namespace accounti_server

#endif  // ACCOUNTI_EXAMPLES_SERVICEMANAGER_H
