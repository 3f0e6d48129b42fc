/*
 * Speaks the service manager's notify and socket-activation protocols through libsystemd. Ready
 * announces the start and may launch a thread that repeats a keep-alive while the health callback
 * agrees; Stopping and the destructor both end that thread through EndWatchdog. The mutex guards
 * the ending flag, and the condition variable cuts the thread's wait short.
 */
#include "ServiceManager.h"

#include <sys/stat.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <ipc2/Connector.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>
#include <cstdlib>
#include <cstdio>

namespace accounti_server {

namespace {

// Status texts go in one line of the protocol.
std::string OneLine(const std::string& text) {
  std::string line = text;
  for (char& c : line) {
    // A line break would begin a new assignment of the protocol.
    if (c == '\n' || c == '\r') c = ' ';
  }
  return line;
}

}  // namespace

ServiceManager::ServiceManager(std::function<bool()> healthy) : healthy_(std::move(healthy)) {}

ServiceManager::~ServiceManager() { EndWatchdog(); }

void ServiceManager::Ready(const std::string& status) {
  sd_notify(0, ("READY=1\nSTATUS=" + OneLine(status)).c_str());
  std::uint64_t usec = 0;
  // No thread is started without a watchdog period; one of 30000000 microseconds makes the thread
  // wake every 15 seconds.
  if (sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return;
  // Twice per period, so that one late wake-up is no missed one.
  auto period = std::chrono::microseconds(usec / 2);
  watchdog_ = std::thread([this, period] {
    std::unique_lock<std::mutex> guard(lock_);
    while (!wake_.wait_for(guard, period, [this] { return ending_; })) {
      // The callback runs unlocked, so EndWatchdog can set the flag meanwhile; the next wait_for
      // then sees it without sleeping.
      guard.unlock();
      if (healthy_()) sd_notify(0, "WATCHDOG=1");
      guard.lock();
    }
  });
}

void ServiceManager::Stopping(const std::string& status) {
  EndWatchdog();
  sd_notify(0, ("STOPPING=1\nSTATUS=" + OneLine(status)).c_str());
}

void ServiceManager::EndWatchdog() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    ending_ = true;
  }
  wake_.notify_all();
  // Not joinable when no thread was started or an earlier call joined it, so the destructor may
  // follow Stopping.
  if (watchdog_.joinable()) watchdog_.join();
}

std::string ServiceManager::TakeListeningSocket(const std::string& name) {
  int handed = sd_listen_fds(1);
  if (handed < 0) return std::string("the sockets handed over cannot be taken: ") + std::strerror(-handed);
  if (handed == 0) return "";
  if (handed > 1) return "it was handed " + std::to_string(handed) + " sockets, and listens on one";
  if (sd_is_socket_unix(SD_LISTEN_FDS_START, SOCK_STREAM, 1, nullptr, 0) <= 0) {
    return "the socket it was handed is no listening Unix stream socket";
  }
  zam::proglibs::ipc2::Connector::AdoptListeningSocket(name, SD_LISTEN_FDS_START);
  return "";
}

bool ServiceManager::StderrIsJournal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (stream == nullptr) return false;
  unsigned long long device = 0;
  unsigned long long inode = 0;
  // The variable holds device:inode. It stays set when stderr is redirected, hence the comparison
  // with the real descriptor.
  if (std::sscanf(stream, "%llu:%llu", &device, &inode) != 2) return false;
  struct stat status {};
  if (::fstat(STDERR_FILENO, &status) != 0) return false;
  return status.st_dev == device && status.st_ino == inode;
}

}  // namespace accounti_server
