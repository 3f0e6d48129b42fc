#ifndef ACCOUNTI_TESTS_SUPPORT_DESCRIPTORS_H
#define ACCOUNTI_TESTS_SUPPORT_DESCRIPTORS_H

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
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
};

// While it lives, the soft descriptor limit is the lowest descriptor number now free: the next
// descriptor this process makes fails with EMFILE. The limit is restored at the end.
class DescriptorsSpent {
 public:
  DescriptorsSpent() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    int free = 0;
    while (::fcntl(free, F_GETFD) != -1) ++free;
    rlimit spent = saved_;
    spent.rlim_cur = static_cast<rlim_t>(free);
    ::setrlimit(RLIMIT_NOFILE, &spent);
  }
  ~DescriptorsSpent() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  DescriptorsSpent(const DescriptorsSpent&) = delete;
  DescriptorsSpent& operator=(const DescriptorsSpent&) = delete;

 private:
  rlimit saved_{};
};

}  // namespace testing_support

#endif  // ACCOUNTI_TESTS_SUPPORT_DESCRIPTORS_H
