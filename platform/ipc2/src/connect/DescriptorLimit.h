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
// Threads: any.
class DescriptorLimit {
 public:
  // An idle client's sockets on the server: its connection's, and on sockets the lane its first
  // call opens; a lane in shared memory carries a lone caller's calls itself, and its memory
  // holds no descriptor once mapped.
  static constexpr unsigned int kPerIdleClient = 2;
  static constexpr unsigned int kPerIdleClientInSharedMemory = 1;

  // Once per process: raises the soft limit to the hard one (as far as the system lets it) and
  // reports what the server of name can hold then, perIdleClient descriptors each.
  static void RaiseOnce(const std::string& name, unsigned int perIdleClient);
  // The report's text: the clients that the descriptors left of limit (inUse taken) hold.
  static std::string Capacity(const std::string& name, rlim_t limit, rlim_t inUse,
                              unsigned int perIdleClient = kPerIdleClient);
};

}  // namespace zam::proglibs::ipc2

#endif  // IPC2_SRC_DESCRIPTORLIMIT_H
