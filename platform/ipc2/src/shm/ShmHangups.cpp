#include "ShmHangups.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

namespace zam::proglibs::ipc2 {

namespace {

// Not EPOLLIN: the peer's wakes make the socket readable, and they are the reactor's to see.
constexpr std::uint32_t kEvents = EPOLLRDHUP | EPOLLONESHOT;

struct Watches {
  std::mutex lock;
  int epollFd = -1;
  bool started = false;
  std::uint64_t nextId = 1;
  struct Entry {
    int socket;
    std::function<bool()> onHangup;
  };
  std::unordered_map<std::uint64_t, Entry> entries;
};

// Never destroyed: the thread may still wait in it while the process exits.
Watches*& Current() {
  static Watches* watches = new Watches();
  return watches;
}

Watches& Instance() { return *Current(); }

// A child of fork has no watching thread, and its copy of the lock may be held: its lanes get
// a table of their own (the parent's is left as it is, in the child's copy of memory).
void ForgetAfterFork() { Current() = new Watches(); }

void Run(Watches& watches, int epollFd) {
  for (;;) {
    epoll_event events[16];
    int count = ::epoll_wait(epollFd, events, 16, -1);
    if (count < 0 && errno != EINTR) return;
    for (int i = 0; i < count; ++i) {
      // Under the lock: Forget waits for it, so the lane cannot go away meanwhile. What runs is
      // a look at the socket and a futex wake, never anyone's code.
      // Copied out: epoll_event is packed, its field no place for a reference.
      const std::uint64_t id = events[i].data.u64;
      std::lock_guard<std::mutex> guard(watches.lock);
      auto it = watches.entries.find(id);
      if (it == watches.entries.end() || !it->second.onHangup()) continue;
      epoll_event again{};
      again.events = kEvents;
      again.data.u64 = it->first;
      ::epoll_ctl(epollFd, EPOLL_CTL_MOD, it->second.socket, &again);
    }
  }
}

}  // namespace

std::uint64_t ShmHangups::Watch(int socket, std::function<bool()> onHangup) {
  Watches& watches = Instance();
  std::lock_guard<std::mutex> guard(watches.lock);
  if (!watches.started) {
    static const bool forks = ::pthread_atfork(nullptr, nullptr, ForgetAfterFork) == 0;
    (void)forks;
    watches.epollFd = ::epoll_create1(EPOLL_CLOEXEC);
    if (watches.epollFd < 0) return 0;
    try {
      std::thread([&watches, fd = watches.epollFd] { Run(watches, fd); }).detach();
    } catch (const std::system_error&) {
      ::close(watches.epollFd);
      watches.epollFd = -1;
      return 0;
    }
    watches.started = true;
  }
  std::uint64_t id = watches.nextId++;
  epoll_event event{};
  event.events = kEvents;
  event.data.u64 = id;
  if (::epoll_ctl(watches.epollFd, EPOLL_CTL_ADD, socket, &event) != 0) return 0;
  watches.entries.emplace(id, Watches::Entry{socket, std::move(onHangup)});
  return id;
}

void ShmHangups::Forget(std::uint64_t watch, int socket) {
  if (watch == 0) return;
  Watches& watches = Instance();
  std::lock_guard<std::mutex> guard(watches.lock);
  ::epoll_ctl(watches.epollFd, EPOLL_CTL_DEL, socket, nullptr);
  watches.entries.erase(watch);
}

}  // namespace zam::proglibs::ipc2
