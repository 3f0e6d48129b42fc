// What the call tap adds to each call its server serves while nobody watches (the figures kept
// always: two clock reads, the method's counters and histogram), beside the floor of any call
// between processes: a raw socketpair round trip with a forked echo child. Both are timed in
// blocks taken in turn within one run, the order changing every pair; tap_over_raw is the
// median of the ratio within each pair. A ping costs more than the raw round trip, so the tap's
// share of a ping is below tap_over_raw.
// Links the runtime's internal archive: the tap is no part of the exported API.
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <benchmark/benchmark.h>
#include <chrono>
#include <vector>

#include "CallTap.h"
#include "ipc2/ByteStream.h"

namespace ipc2 = zam::proglibs::ipc2;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kBlockCalls = 2000;
constexpr int kBlockPairs = 40;
// A ping's request and reply frames on the wire (13-byte frame header, 9-byte request header).
constexpr std::size_t kRequestBytes = 22;
constexpr std::size_t kReplyBytes = 13;

int echoFd = -1;

void EchoLoop(int fd) {
  std::array<char, kRequestBytes> request{};
  std::array<char, kReplyBytes> reply{};
  for (;;) {
    std::size_t got = 0;
    while (got < request.size()) {
      ssize_t n = read(fd, request.data() + got, request.size() - got);
      if (n <= 0) return;
      got += static_cast<std::size_t>(n);
    }
    if (write(fd, reply.data(), reply.size()) != static_cast<ssize_t>(reply.size())) return;
  }
}

bool RawRoundTrip() {
  std::array<char, kRequestBytes> request{};
  std::array<char, kReplyBytes> reply{};
  if (write(echoFd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) return false;
  std::size_t got = 0;
  while (got < reply.size()) {
    ssize_t n = read(echoFd, reply.data() + got, reply.size() - got);
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

double Median(std::vector<double> values) {
  auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  return *middle;
}

void BM_UnwatchedTapBesideRawRoundTrip(benchmark::State& state) {
  ipc2::CallTap tap;
  ipc2::ByteStream request(9);
  const unsigned char header[9] = {1, 0, 0, 0, 1, 9, 0, 0, 0};  // object 1, module 1, method 9
  request.Write(header, 9);
  ipc2::ByteStream reply(0);
  const ipc2::CallTap::Place place;
  auto tapBlock = [&] {
    auto start = Clock::now();
    for (int i = 0; i < kBlockCalls; ++i) {
      ipc2::CallTap::Call call(tap, ipc2::CallTap::Direction::FromPeer, place, request, false);
      call.End(ipc2::CallTap::Outcome::Answered, &reply, "");
    }
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kBlockCalls;
  };
  auto rawBlock = [&]() -> double {
    auto start = Clock::now();
    for (int i = 0; i < kBlockCalls; ++i) {
      if (!RawRoundTrip()) return -1;
    }
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kBlockCalls;
  };
  std::vector<double> taps;
  std::vector<double> raws;
  std::vector<double> ratios;
  bool tapFirst = true;
  for (auto _ : state) {
    double tapNs = 0;
    double rawNs = 0;
    if (tapFirst) {
      tapNs = tapBlock();
      rawNs = rawBlock();
    } else {
      rawNs = rawBlock();
      tapNs = tapBlock();
    }
    tapFirst = !tapFirst;
    if (rawNs < 0) {
      state.SkipWithError("the echo child is gone");
      return;
    }
    taps.push_back(tapNs);
    raws.push_back(rawNs);
    ratios.push_back(tapNs / rawNs);
  }
  state.counters["tap_ns"] = Median(taps);
  state.counters["raw_ns"] = Median(raws);
  state.counters["tap_over_raw"] = Median(ratios);
}
BENCHMARK(BM_UnwatchedTapBesideRawRoundTrip)->Iterations(kBlockPairs)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return 1;
  pid_t echo = fork();
  if (echo == 0) {
    close(pair[0]);
    EchoLoop(pair[1]);
    _exit(0);
  }
  close(pair[1]);
  echoFd = pair[0];
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  close(echoFd);
  kill(echo, SIGKILL);
  waitpid(echo, nullptr, 0);
  return 0;
}
