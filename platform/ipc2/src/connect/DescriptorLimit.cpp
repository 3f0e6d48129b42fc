#include "DescriptorLimit.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <mutex>

#include "Report.h"

namespace zam::proglibs::ipc2 {

namespace {

// A count with its thousands apart: 20,000.
std::string Grouped(rlim_t count) {
  std::string digits = std::to_string(count);
  for (std::size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
  return digits;
}

// The descriptors this process holds now; 0 when /proc cannot tell.
rlim_t InUse() {
  DIR* folder = ::opendir("/proc/self/fd");
  if (folder == nullptr) return 0;
  rlim_t count = 0;
  while (const dirent* entry = ::readdir(folder)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(folder);
  // Not the folder's own.
  return count > 0 ? count - 1 : 0;
}

// What the kernel lets a process have at most: an unlimited hard limit cannot be the soft one.
rlim_t MostOf(rlim_t hard) {
  if (hard != RLIM_INFINITY) return hard;
  std::ifstream file("/proc/sys/fs/nr_open");
  unsigned long long most = 0;
  return file >> most ? static_cast<rlim_t>(most) : hard;
}

// Grows the descriptor table to hold count descriptors: a descriptor numbered count - 1, made
// and closed at once. Nothing is lost when the system refuses: the table grows as it did.
void Reserve(rlim_t count) {
  if (count == 0) return;
  const int some = ::eventfd(0, EFD_CLOEXEC);
  if (some < 0) return;
  const int top = ::fcntl(some, F_DUPFD_CLOEXEC, static_cast<int>(count - 1));
  if (top >= 0) ::close(top);
  ::close(some);
}

}  // namespace

void DescriptorLimit::RaiseOnce(const std::string& name, unsigned int perIdleClient) {
  static std::once_flag raised;
  std::string capacity;
  std::call_once(raised, [&name, &capacity, perIdleClient] {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    rlimit raisedLimit = limit;
    raisedLimit.rlim_cur = MostOf(limit.rlim_max);
    // A limit that cannot be raised stays what it is, and is what the report counts.
    if (raisedLimit.rlim_cur > limit.rlim_cur && ::setrlimit(RLIMIT_NOFILE, &raisedLimit) == 0) limit = raisedLimit;
    Reserve(std::min(limit.rlim_cur, kMostReserved));
    capacity = Capacity(name, limit.rlim_cur, InUse(), perIdleClient);
  });
  // Outside the once: the sink may be anyone's.
  if (!capacity.empty()) IPC2_REPORT_WARNING("zam::proglibs::ipc2::DescriptorLimit::RaiseOnce", "%s", capacity.c_str());
}

std::string DescriptorLimit::Capacity(const std::string& name, rlim_t limit, rlim_t inUse,
                                      unsigned int perIdleClient) {
  perIdleClient = std::max(perIdleClient, 1u);
  const rlim_t clients = limit > inUse ? (limit - inUse) / perIdleClient : 0;
  return "The server " + name + " can hold about " + Grouped(clients) + " clients: " + Grouped(limit) +
         " descriptors at most, " + Grouped(inUse) + " in use, " + std::to_string(perIdleClient) + " per idle client";
}

}  // namespace zam::proglibs::ipc2
