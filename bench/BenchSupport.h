#ifndef ACCOUNTI_BENCH_BENCHSUPPORT_H
#define ACCOUNTI_BENCH_BENCHSUPPORT_H

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace accounti_bench {

// What the benchmark programs share: the raw floor (an echo loop in a forked child and the round
// trip against it), the timed block, the calls per second of a crew of threads, the medians of
// measures taken side by side, and the owner of the forked children.
// Threads: EchoLoop and RawRoundTrip may run on any number of threads at once, each on a
// descriptor of its own; CallsPerSecond calls its function from threads of its own; SideBySide,
// Figures and Children belong to one thread.
// Lifetime: the descriptors are only borrowed; Children owns the processes, descriptors and
// folder it lists.
// Lost peer: a round trip whose peer has gone returns false, and an echo loop whose peer has gone
// returns; neither waits on it past the end of its descriptor.

using Clock = std::chrono::steady_clock;

// The bytes of one ping on the wire, on a socket or through a shared-memory lane's rings: the
// frame of a 9-byte request, and the frame of an empty reply. Taken from the socket transport's
// frame header (kFrameHeaderBytes there).
inline constexpr std::size_t kFrameHeaderBytes = 13;
inline constexpr std::size_t kPingRequestBytes = kFrameHeaderBytes + 9;
inline constexpr std::size_t kPingReplyBytes = kFrameHeaderBytes;

// Reads exactly size bytes into data; false when the other end closed or the read failed first.
inline bool ReadExactly(int fd, char* data, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    ssize_t n = read(fd, data + got, size - got);
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

inline bool WriteAll(int fd, const char* data, std::size_t size) {
  return write(fd, data, size) == static_cast<ssize_t>(size);
}

// The largest reply a request may ask the echo loop for; a larger ask ends the loop.
inline constexpr std::uint32_t kMostEchoReplyBytes = 16u << 20;

// The raw floor: answers every request of requestBytes with replyBytes, or with as many bytes as
// the request's first four bytes ask for when they are not zero, until the other end closes.
inline void EchoLoop(int fd, std::size_t requestBytes, std::size_t replyBytes) {
  std::vector<char> request(std::max<std::size_t>(requestBytes, sizeof(std::uint32_t)));
  std::vector<char> reply;
  for (;;) {
    if (!ReadExactly(fd, request.data(), requestBytes)) return;
    std::uint32_t asked = 0;
    if (requestBytes >= sizeof asked) std::memcpy(&asked, request.data(), sizeof asked);
    if (asked > kMostEchoReplyBytes) return;
    reply.resize(asked != 0 ? asked : replyBytes);
    if (!WriteAll(fd, reply.data(), reply.size())) return;
  }
}

// One raw round trip with an EchoLoop on fd: a request of requestBytes asking for a reply of
// replyBytes; false when it failed.
inline bool RawRoundTrip(int fd, std::size_t requestBytes, std::uint32_t replyBytes) {
  thread_local std::vector<char> request;
  thread_local std::vector<char> reply;
  request.assign(std::max<std::size_t>(requestBytes, sizeof replyBytes), 0);
  std::memcpy(request.data(), &replyBytes, sizeof replyBytes);
  reply.resize(replyBytes);
  return WriteAll(fd, request.data(), requestBytes) && ReadExactly(fd, reply.data(), reply.size());
}

// The median of values (the upper one of an even count); values must not be empty.
inline double Median(std::vector<double> values) {
  auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  return *middle;
}

// The mean of count calls of roundTrip, in microseconds; empty when one returned false.
template <class RoundTrip>
std::optional<double> BlockMeanMicros(RoundTrip roundTrip, int count) {
  auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    if (!roundTrip()) return std::nullopt;
  }
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / count;
}

// Runs first then second when firstFirst is set, else second then first, and flips firstFirst:
// blocks taken in turn this way leave neither kind the gain of always running in one place.
template <class First, class Second>
void InTurn(bool& firstFirst, First first, Second second) {
  if (firstFirst) {
    first();
    second();
  } else {
    second();
    first();
  }
  firstFirst = !firstFirst;
}

// The medians of a benchmark that measures two kinds of call side by side, one pair of measures
// per iteration; compared is what the pair's measures give together (a ratio, a difference), as
// the counter's name says.
struct SideBySide {
  std::vector<double> first;
  std::vector<double> second;
  std::vector<double> compared;

  void Add(double firstFigure, double secondFigure, double comparedFigure) {
    first.push_back(firstFigure);
    second.push_back(secondFigure);
    compared.push_back(comparedFigure);
  }
  void Report(benchmark::State& state, const char* firstName, const char* secondName, const char* comparedName) const {
    if (compared.empty()) return;
    state.counters[firstName] = Median(first);
    state.counters[secondName] = Median(second);
    state.counters[comparedName] = Median(compared);
  }
};

// The medians of figures measured side by side, one of each per iteration, each counter named
// after its figure.
class Figures {
 public:
  void Add(const char* name, double value) { values_[name].push_back(value); }
  void Report(benchmark::State& state) const {
    for (const auto& entry : values_) state.counters[entry.first] = Median(entry.second);
  }

 private:
  std::map<std::string, std::vector<double>> values_;
};

// The counters' names of a pair of figures measured in turn and of their ratio, second over first.
struct InTurnNames {
  const char* first;
  const char* second;
  const char* ratio;
};

// Measures first and second in turn (as InTurn does), each giving an optional figure, and adds
// both and their ratio to figures: 0, or 1 or 2 when the first or the second gave none (then
// nothing is added).
template <class First, class Second>
int MeasureInTurn(Figures& figures, bool& firstFirst, First first, Second second, const InTurnNames& names) {
  std::optional<double> firstFigure;
  std::optional<double> secondFigure;
  InTurn(firstFirst, [&] { firstFigure = first(); }, [&] { secondFigure = second(); });
  if (!firstFigure) return 1;
  if (!secondFigure) return 2;
  figures.Add(names.first, *firstFigure);
  figures.Add(names.second, *secondFigure);
  figures.Add(names.ratio, *secondFigure / *firstFigure);
  return 0;
}

// Calls call(i) on each of threads threads i, over and over, for phase from a common start:
// the calls of all threads together per second, from the start to the last thread's last reply;
// empty when a call failed. The threads are made and joined outside the measured time.
inline std::optional<double> CallsPerSecond(std::size_t threads, Clock::duration phase,
                                            const std::function<bool(std::size_t)>& call) {
  std::promise<Clock::time_point> go;
  std::shared_future<Clock::time_point> start = go.get_future().share();
  std::atomic<std::size_t> ready{0};
  std::atomic<bool> failed{false};
  std::vector<std::uint64_t> calls(threads, 0);
  std::vector<Clock::time_point> ends(threads);
  std::vector<std::thread> crew;
  for (std::size_t i = 0; i < threads; ++i) {
    crew.emplace_back([&, i, start] {
      ready.fetch_add(1);
      Clock::time_point deadline = start.get() + phase;
      std::uint64_t done = 0;
      while (Clock::now() < deadline) {
        if (!call(i)) {
          failed.store(true);
          break;
        }
        ++done;
      }
      calls[i] = done;
      ends[i] = Clock::now();
    });
  }
  // Every thread is running before the clock starts, however slowly the machine makes them.
  while (ready.load() < threads) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  Clock::time_point began = Clock::now();
  go.set_value(began);
  for (std::thread& thread : crew) thread.join();
  if (failed.load()) return std::nullopt;
  std::uint64_t total = 0;
  for (std::uint64_t done : calls) total += done;
  Clock::time_point last = *std::max_element(ends.begin(), ends.end());
  return static_cast<double>(total) / std::chrono::duration<double>(last - began).count();
}

// The forked children of a benchmark program, ended and their folder removed when the program
// ends however it ends. The descriptors (the parent's ends of the children's sockets) are closed
// first, then every child is killed and waited for, then the folder goes.
struct Children {
  std::vector<pid_t> pids;
  std::vector<int> fds;
  std::string folder;

  Children() = default;
  Children(const Children&) = delete;
  Children& operator=(const Children&) = delete;

  ~Children() {
    for (int fd : fds) close(fd);
    for (pid_t pid : pids) {
      if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
    }
    std::error_code failed;
    if (!folder.empty() && std::filesystem::remove_all(folder, failed) == static_cast<std::uintmax_t>(-1)) {
      std::fprintf(stderr, "could not remove %s: %s\n", folder.c_str(), failed.message().c_str());
    }
  }
};

}  // namespace accounti_bench

#endif  // ACCOUNTI_BENCH_BENCHSUPPORT_H
