#ifndef ACCOUNTI_TESTS_SUPPORT_PROCESSFIGURES_H
#define ACCOUNTI_TESTS_SUPPORT_PROCESSFIGURES_H

#include <sched.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>
#include <sstream>
#include <iterator>

namespace testing_support {

// What a process costs, as /proc tells it of another process (a server under test, the holders of
// its clients): its threads, resident memory and open descriptors. Any thread; nothing is kept.
struct ProcessFigures {
  double threads = 0;
  double residentKb = 0;
  double descriptors = 0;
};

inline ProcessFigures ReadProcessFigures(pid_t pid) {
  ProcessFigures figures;
  const std::string base = "/proc/" + std::to_string(pid);
  std::ifstream status(base + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) figures.threads = std::atof(line.c_str() + 8);
    if (line.rfind("VmRSS:", 0) == 0) figures.residentKb = std::atof(line.c_str() + 6);
  }
  std::error_code failed;
  for (std::filesystem::directory_iterator entry(base + "/fd", failed), end; !failed && entry != end;
       entry.increment(failed)) {
    ++figures.descriptors;
  }
  return figures;
}

// The seconds of CPU that process pid has spent, user and system; -1 when /proc cannot tell.
inline double CpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The fields after the command's name, which ends with the last ')': state is the first, utime
  // the 12th and stime the 13th.
  const std::size_t name = text.rfind(')');
  if (name == std::string::npos) return -1;
  std::istringstream fields(text.substr(name + 1));
  std::vector<std::string> field;
  for (std::string one; fields >> one;) field.push_back(one);
  if (field.size() < 13) return -1;
  return static_cast<double>(std::stoll(field[11]) + std::stoll(field[12])) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The figures once the threads and descriptors have stood still for 200 ms (threads of a
// connection may still be starting or ending), or after patience.
inline ProcessFigures SettledProcessFigures(pid_t pid, std::chrono::milliseconds patience = std::chrono::seconds(5)) {
  ProcessFigures last = ReadProcessFigures(pid);
  const auto giveUp = std::chrono::steady_clock::now() + patience;
  while (std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ProcessFigures now = ReadProcessFigures(pid);
    if (now.threads == last.threads && now.descriptors == last.descriptors) return now;
    last = now;
  }
  return last;
}

// The cores this process may run on: what the serving pool's default bound counts.
inline int Cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return CPU_COUNT(&set);
}

// The serving pool's default bound: the cores plus 4, at least 16.
inline int PoolThreads() { return std::max(Cores() + 4, 16); }

// Raises this process's soft descriptor limit to the hard one (its children inherit it); the
// limit now in force, 0 when it cannot be read.
inline rlim_t RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  ::getrlimit(RLIMIT_NOFILE, &limit);
  return limit.rlim_cur;
}

}  // namespace testing_support

#endif  // ACCOUNTI_TESTS_SUPPORT_PROCESSFIGURES_H
