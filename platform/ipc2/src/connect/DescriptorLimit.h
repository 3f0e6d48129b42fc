#ifndef IPC2_SRC_DESCRIPTORLIMIT_H
#define IPC2_SRC_DESCRIPTORLIMIT_H

#include <sys/resource.h>

#include <string>

namespace zam::proglibs::ipc2 {

// DescriptorLimit: how many clients a server process can hold before its descriptors run out,
// which is what stops it first: an idle client holds one or two sockets of the server, and
// the system's default soft limit (1,024) is a small part of the hard one. The first server of
// a process to listen (SocketListener) raises the soft limit to the hard one and reports, once
// per process, how many clients it can hold.
// It also makes room in the process's descriptor table for that many descriptors (at most
// kMostReserved) at once. The kernel doubles the table as descriptors come, and in a process
// with threads each doubling waits for an RCU grace period (10 to 30 ms on a busy machine) in
// whichever call makes the descriptor, every other call that needs the larger table waiting
// behind it: a server filling its limit would stall a connect at 256, 512, ... 16,384 of them.
// Made at once, the table waits one grace period, as the server starts; it costs the kernel 8
// bytes per descriptor (256 kB for 20,000), never given back.
// Threads: any.
class DescriptorLimit {
 public:
  // An idle client's sockets on the server: its connection's, and on sockets the lane its first
  // call opens; a lane in shared memory carries a lone caller's calls itself, and its memory
  // holds no descriptor once mapped.
  static constexpr unsigned int kPerIdleClient = 2;
  static constexpr unsigned int kPerIdleClientInSharedMemory = 1;
  // The most descriptors that RaiseOnce makes room for in the table at once.
  static constexpr rlim_t kMostReserved = 65536;

  // Once per process: raises the soft limit to the hard one (as far as the system lets it),
  // makes room for it in the descriptor table and reports what the server of name can hold
  // then, perIdleClient descriptors each.
  static void RaiseOnce(const std::string& name, unsigned int perIdleClient);
  // The report's text: the clients that the descriptors left of limit (inUse taken) hold.
  static std::string Capacity(const std::string& name, rlim_t limit, rlim_t inUse,
                              unsigned int perIdleClient = kPerIdleClient);
};

}  // namespace zam::proglibs::ipc2

#endif  // IPC2_SRC_DESCRIPTORLIMIT_H
