#ifndef ACCOUNTI_TESTS_SUPPORT_THREADWAITS_H
#define ACCOUNTI_TESTS_SUPPORT_THREADWAITS_H

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <initializer_list>
#include <string>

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

}  // namespace testing_support

#endif  // ACCOUNTI_TESTS_SUPPORT_THREADWAITS_H
