// What the call tap adds to each call its server serves while nobody watches (the figures kept
// always: two clock reads, the method's counters and histogram), beside the floor of any call
// between processes: a raw socketpair round trip with a forked echo child. Both are timed in
// blocks taken in turn within one run, the order changing every pair; tap_over_raw is the
// median of the ratio within each pair. A ping costs more than the raw round trip, so the tap's
// share of a ping is below tap_over_raw.
// Links the runtime's internal archive: the tap is no part of the exported API.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>

#include "BenchSupport.h"
#include "CallTap.h"
#include "ipc2/ByteStream.h"

namespace ipc2 = zam::proglibs::ipc2;

namespace {

using accounti_bench::BlockMeanMicros;
using accounti_bench::Children;

constexpr int kBlockCalls = 2000;
constexpr int kBlockPairs = 40;
// A ping's request and reply frames on the wire (13-byte frame header, 9-byte request header).
constexpr std::size_t kRequestBytes = 22;
constexpr std::size_t kReplyBytes = 13;

int echoFd = -1;

void BM_UnwatchedTapBesideRawRoundTrip(benchmark::State& state) {
  ipc2::CallTap tap;
  ipc2::ByteStream request(9);
  const unsigned char header[9] = {1, 0, 0, 0, 1, 9, 0, 0, 0};  // object 1, module 1, method 9
  request.Write(header, 9);
  ipc2::ByteStream reply(0);
  const ipc2::CallTap::Place place;
  // Each block's mean in nanoseconds; the raw one is empty when the echo child is gone.
  auto tapBlock = [&] {
    std::optional<double> micros = BlockMeanMicros(
        [&] {
          ipc2::CallTap::Call call(tap, ipc2::CallTap::Direction::FromPeer, place, request, false);
          call.End(ipc2::CallTap::Outcome::Answered, &reply, "");
          return true;
        },
        kBlockCalls);
    return *micros * 1000;
  };
  auto rawBlock = [&]() -> std::optional<double> {
    std::optional<double> micros =
        BlockMeanMicros([] { return accounti_bench::RawRoundTrip(echoFd, kRequestBytes, kReplyBytes); }, kBlockCalls);
    if (!micros) return std::nullopt;
    return *micros * 1000;
  };
  accounti_bench::SideBySide measured;
  bool tapFirst = true;
  for (auto _ : state) {
    double tapNs = 0;
    std::optional<double> rawNs;
    accounti_bench::InTurn(tapFirst, [&] { tapNs = tapBlock(); }, [&] { rawNs = rawBlock(); });
    if (!rawNs) {
      state.SkipWithError("the echo child is gone");
      return;
    }
    measured.Add(tapNs, *rawNs, tapNs / *rawNs);
  }
  measured.Report(state, "tap_ns", "raw_ns", "tap_over_raw");
}
BENCHMARK(BM_UnwatchedTapBesideRawRoundTrip)->Iterations(kBlockPairs)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return 1;
  pid_t echo = fork();
  if (echo == 0) {
    close(pair[0]);
    accounti_bench::EchoLoop(pair[1], kRequestBytes, kReplyBytes);
    _exit(0);
  }
  close(pair[1]);
  Children children;
  children.pids.push_back(echo);
  children.fds.push_back(pair[0]);
  echoFd = pair[0];
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
