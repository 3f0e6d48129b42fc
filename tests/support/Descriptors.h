#ifndef ACCOUNTI_TESTS_SUPPORT_DESCRIPTORS_H
#define ACCOUNTI_TESTS_SUPPORT_DESCRIPTORS_H

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <string>

namespace testing_support {

// The descriptors this process holds now, from /proc/self/fd, by kind: what a connection or a
// channel costs is the difference between two counts.
struct Descriptors {
  int total = 0;
  int epollSets = 0;
  int eventFds = 0;
  int sockets = 0;

  static Descriptors Now() {
    Descriptors counted;
    DIR* folder = ::opendir("/proc/self/fd");
    if (folder == nullptr) return counted;
    const int own = ::dirfd(folder);
    while (const dirent* entry = ::readdir(folder)) {
      if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == own) continue;
      char target[256] = {};
      const std::string path = std::string("/proc/self/fd/") + entry->d_name;
      const ssize_t length = ::readlink(path.c_str(), target, sizeof target - 1);
      if (length < 0) continue;  // closed meanwhile
      const std::string kind(target, static_cast<std::size_t>(length));
      ++counted.total;
      if (kind == "anon_inode:[eventpoll]") ++counted.epollSets;
      if (kind == "anon_inode:[eventfd]") ++counted.eventFds;
      if (kind.rfind("socket:", 0) == 0) ++counted.sockets;
    }
    ::closedir(folder);
    return counted;
  }
  // The room of this process's descriptor table now (FDSize): the kernel grows it as
  // descriptors come; 0 when /proc cannot tell.
  static long TableSize() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("FDSize:", 0) == 0) return std::stol(line.substr(7));
    }
    return 0;
  }
};

// While it lives, the soft descriptor limit is what it was last set to (the hard one stays);
// the limit of before is restored at the end.
class SoftDescriptorLimit {
 public:
  explicit SoftDescriptorLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    Set(soft);
  }
  ~SoftDescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  SoftDescriptorLimit(const SoftDescriptorLimit&) = delete;
  SoftDescriptorLimit& operator=(const SoftDescriptorLimit&) = delete;

  // False when the system refused it.
  bool Set(rlim_t soft) {
    rlimit limit = saved_;
    limit.rlim_cur = soft;
    return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
  }
  // The limit this process had before.
  const rlimit& Saved() const { return saved_; }
  static rlim_t SoftNow() {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    return limit.rlim_cur;
  }
  // The lowest descriptor number free now: as the soft limit, the next descriptor this process
  // makes fails with EMFILE.
  static rlim_t LowestFree() {
    int free = 0;
    while (::fcntl(free, F_GETFD) != -1) ++free;
    return static_cast<rlim_t>(free);
  }

 private:
  rlimit saved_{};
};

}  // namespace testing_support

#endif  // ACCOUNTI_TESTS_SUPPORT_DESCRIPTORS_H
