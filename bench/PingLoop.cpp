// PingLoop: the two ends of the system-call counter (scripts/syscalls-per-call), a process each,
// so that each end can be counted on its own:
//
//   PingLoop serve    registers a BenchServer, prints "ready" once clients can connect, and ends
//                     when the session its client registered has been let go (by the client, or
//                     because its connection ended)
//   PingLoop ping N   connects over the socket, registers as a client, pings N times, checks that
//                     the session still answers, and lets go of everything
//
// Both ends use the runtime folder named by IPC2_RUNTIME_DIR. Whatever either end does besides
// the pings costs the same for every N, so the difference between two runs is the pings' own.
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "BenchServer.h"

namespace accounti = zam::iface::accounti;
using accounti_bench::BenchServer;
using accounti_bench::BenchSession;

namespace {

// Set once the client's session is gone.
class Released {
 public:
  void Set() {
    {
      std::lock_guard<std::mutex> guard(lock_);
      released_ = true;
    }
    changed_.notify_all();
  }
  bool WaitFor(std::chrono::seconds limit) {
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, limit, [this] { return released_; });
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool released_ = false;
};

class ReleaseTellingSession final : public BenchSession {
 public:
  explicit ReleaseTellingSession(std::shared_ptr<Released> released) : released_(std::move(released)) {}
  ~ReleaseTellingSession() override { released_->Set(); }

 private:
  std::shared_ptr<Released> released_;
};

// Hands each client a session of its own, so that its release tells when the client is done.
class LoopServer final : public BenchServer {
 public:
  explicit LoopServer(std::shared_ptr<Released> released) : released_(std::move(released)) {}
  std::shared_ptr<accounti::IServerSession> registerClient(const std::string&) override {
    return std::make_shared<ReleaseTellingSession>(released_);
  }

 private:
  std::shared_ptr<Released> released_;
};

// However slow a counted run, a client that never comes or never lets go does not keep the
// server for longer than this.
constexpr std::chrono::seconds kServeLimit{600};

int Serve() {
  auto released = std::make_shared<Released>();
  BenchServer::Register(std::make_shared<LoopServer>(released));
  std::printf("ready\n");
  std::fflush(stdout);
  if (!released->WaitFor(kServeLimit)) {
    std::fprintf(stderr, "PingLoop serve: no client was done within %lld s\n",
                 static_cast<long long>(kServeLimit.count()));
    return 1;
  }
  return 0;
}

int Ping(unsigned long count) {
  // Over the socket even if a server of this process were registered.
  setenv("IPC2_TRANSPORT", "socket", 1);
  auto service = accounti::IAccountService::Connect();
  if (!service) {
    std::fprintf(stderr, "PingLoop ping: no server reachable\n");
    return 1;
  }
  auto session = service->registerClient("pingloop");
  if (!session) {
    std::fprintf(stderr, "PingLoop ping: the server gave no session\n");
    return 1;
  }
  for (unsigned long i = 0; i < count; ++i) session->ping();
  // A ping on a lost connection returns quietly; a method with a result tells.
  if (!session->getVerificationLevel()) {
    std::fprintf(stderr, "PingLoop ping: the connection was lost\n");
    return 1;
  }
  return 0;
}

int Usage() {
  std::fprintf(stderr, "usage: PingLoop serve | PingLoop ping COUNT\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "serve") == 0) return Serve();
  if (argc == 3 && std::strcmp(argv[1], "ping") == 0) {
    char* end = nullptr;
    errno = 0;
    unsigned long count = std::strtoul(argv[2], &end, 10);
    if (argv[2][0] == '-' || end == argv[2] || *end != '\0' || errno != 0) return Usage();
    return Ping(count);
  }
  return Usage();
}
