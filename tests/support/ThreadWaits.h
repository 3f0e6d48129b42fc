#ifndef ACCOUNTI_TESTS_SUPPORT_THREADWAITS_H
#define ACCOUNTI_TESTS_SUPPORT_THREADWAITS_H

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

// Where a thread of this process waits, from /proc/self/task/TID/syscall: tests that a wait
// spins or sleeps look there rather than time it. A thread that runs (spins) shows no system
// call at all.
inline pid_t ThisThread() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// Whether thread tid is in one of the system calls numbers now (the first field of its syscall
// file is the call's number).
inline bool InSystemCall(pid_t tid, std::initializer_list<long> numbers) {
  std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  file >> number;
  return std::find(numbers.begin(), numbers.end(), number) != numbers.end();
}

// The threads of this process now.
inline std::vector<pid_t> Threads() {
  std::vector<pid_t> threads;
  if (DIR* folder = ::opendir("/proc/self/task")) {
    while (const dirent* entry = ::readdir(folder)) {
      if (entry->d_name[0] != '.') threads.push_back(static_cast<pid_t>(std::stol(entry->d_name)));
    }
    ::closedir(folder);
  }
  return threads;
}

// How often thread tid has given up the processor to wait (each sleep that ended is one); -1
// when it is gone. A thread that sleeps on in one wait adds none.
inline long VoluntarySwitches(pid_t tid) {
  std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/status");
  for (std::string line; std::getline(file, line);) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(line.find(':') + 1));
  }
  return -1;
}

// True when seen held at none of looks looks, a millisecond apart: a thread that spins is never
// seen asleep.
template <typename Seen>
bool NeverSeen(Seen seen, int looks = 20) {
  bool once = false;
  for (int look = 0; look < looks; ++look) {
    once = once || seen();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return !once;
}

}  // namespace testing_support

#endif  // ACCOUNTI_TESTS_SUPPORT_THREADWAITS_H
