#ifndef IPC2_SRC_SHMHANGUPS_H
#define IPC2_SRC_SHMHANGUPS_H

#include <cstdint>
#include <functional>

namespace zam::proglibs::ipc2 {

// ShmHangups: one thread of the process that watches the sockets of all its shared-memory lanes,
// so that a lane learns at once when its peer has gone, although its waiters sleep on futex
// words that no socket can wake. It watches for the hangup alone (EPOLLRDHUP): bytes on the
// socket are the peer's wakes, which the process's reactor watches for a lane at rest. Without it a lane would notice only at
// the end of a waiter's time slice, and an idle server would keep the descriptors of clients
// that died for that long. The thread starts with the first lane and sleeps in epoll_wait while
// nothing happens.
// Threads: any. Lifetime: the watch lives until Forget, which returns only once no call of
// onHangup is running or can still come.
class ShmHangups {
 public:
  // Calls onHangup (on the watching thread) when socket hangs up or fails; onHangup returns true
  // to be called again at the next. 0 when the socket cannot be watched (the lane then relies on
  // its slices).
  static std::uint64_t Watch(int socket, std::function<bool()> onHangup);
  static void Forget(std::uint64_t watch, int socket);
};

}  // namespace zam::proglibs::ipc2

#endif  // IPC2_SRC_SHMHANGUPS_H
