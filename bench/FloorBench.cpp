// The machine's floors for a call through shared memory, beside the runtime's calls over a
// shared-memory lane, in alternating blocks of the same run:
//   - the spinning floor: a ping's bytes (the frame of a 9-byte request, the frame of an empty
//     reply) between two processes through shared memory, each side spinning on the other's
//     sequence word, no system call at all; beside a ping over a shared-memory lane;
//   - bare pairs: N threads of this process each paired with a thread of another process through
//     shared memory, each waiting as a careful runtime does (spin up to kCarefulSpin, then sleep on
//     a futex), for N = 1, 2, 4, 8, 16, 32; beside N threads calling ping on one connection.
//
// The process forks an echo child, which serves every pair on a thread of its own, and a server
// child, which registers a BenchServer in a private runtime directory; the parent reaches it
// through its socket, whose lanes move into shared memory (IPC2_SHM's default).
#include <benchmark/benchmark.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <new>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchServer.h"
#include "BenchSupport.h"

namespace accounti = zam::iface::accounti;

namespace {

using accounti_bench::BlockMeanMicros;
using accounti_bench::CallsPerSecond;
using accounti_bench::Clock;
using accounti_bench::Figures;
using accounti_bench::kPingReplyBytes;
using accounti_bench::kPingRequestBytes;

constexpr std::size_t kMostPairs = 32;
constexpr auto kCarefulSpin = std::chrono::microseconds(50);
// How long a wait of the parent's lasts before it counts the echo child as gone; and how long
// the echo child's threads wait in one go (they end with the parent, by PR_SET_PDEATHSIG).
constexpr auto kPatience = std::chrono::seconds(5);
constexpr auto kEchoPatience = std::chrono::seconds(1);
// A spin that lasts as long as the wait may: the spinning floor never sleeps within a block.
constexpr auto kSpinAlways = std::chrono::hours(1);

constexpr int kBlockRoundTrips = 2000;
constexpr int kBlockPairs = 21;
constexpr auto kPhase = std::chrono::milliseconds(100);
constexpr int kPhasePairs = 11;

// One direction of a pair, a cache line of its own: the writer copies its bytes in and then
// counts the sequence word up; the reader waits for the word to move and then copies them out.
// Only one message is ever on its way in a pair, so the writer never writes bytes the reader
// has not copied yet. sleeping is set by a reader asleep on the sequence word's futex, so that
// the writer makes the wake-up call only then.
struct alignas(64) Slot {
  std::atomic<std::uint32_t> sequence{0};
  std::atomic<std::uint32_t> sleeping{0};
  unsigned char bytes[56] = {};
};
static_assert(kPingRequestBytes <= sizeof Slot::bytes && kPingReplyBytes <= sizeof Slot::bytes);
static_assert(std::atomic<std::uint32_t>::is_always_lock_free && sizeof(std::atomic<std::uint32_t>) == 4,
              "the sequence word is a futex shared between processes");

struct Pair {
  Slot request;
  Slot reply;
};

// The shared memory of both children's floors, mapped before the fork.
struct Floors {
  Pair spinning;
  Pair careful[kMostPairs];
};
Floors* floors = nullptr;

// A request's first byte: the last request of a block, after which the spinning echo sleeps
// (so that it spins only while its block runs); any other value: an ordinary request.
constexpr unsigned char kLastOfBlock = 1;

void Pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

long Futex(std::atomic<std::uint32_t>& word, int operation, std::uint32_t value, const timespec* timeout) {
  return syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), operation, value, timeout, nullptr, 0);
}

void Post(Slot& slot, const unsigned char* bytes, std::size_t size) {
  std::memcpy(slot.bytes, bytes, size);
  // Only this end writes the word; seq_cst on both words on both ends: either the reader sees
  // the new sequence before it sleeps, or this end sees it asleep and wakes it.
  slot.sequence.store(slot.sequence.load(std::memory_order_relaxed) + 1, std::memory_order_seq_cst);
  if (slot.sleeping.load(std::memory_order_seq_cst) != 0) Futex(slot.sequence, FUTEX_WAKE, 1, nullptr);
}

bool Moved(const Slot& slot, std::uint32_t seen) { return slot.sequence.load(std::memory_order_acquire) != seen; }

// Waits until slot's sequence word is no longer seen: spins up to spin, then sleeps on its
// futex; false when patience ran out first. The spin reads the clock only every 64 looks, and
// not at all when the word has moved by then, so that a floor pays nothing for its bound.
bool Await(Slot& slot, std::uint32_t seen, Clock::duration spin, Clock::duration patience) {
  constexpr int kLooks = 64;
  if (spin > Clock::duration::zero()) {
    for (int i = 0; i < kLooks; ++i) {
      if (Moved(slot, seen)) return true;
      Pause();
    }
  }
  const Clock::time_point start = Clock::now();
  const Clock::time_point giveUp = start + patience;
  const Clock::time_point spinEnd = start + std::min(spin, patience);
  while (Clock::now() < spinEnd) {
    for (int i = 0; i < kLooks; ++i) {
      if (Moved(slot, seen)) return true;
      Pause();
    }
  }
  slot.sleeping.store(1, std::memory_order_seq_cst);
  bool moved = true;
  while (slot.sequence.load(std::memory_order_seq_cst) == seen) {
    Clock::time_point now = Clock::now();
    if (now >= giveUp) {
      moved = false;
      break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(giveUp - now).count();
    const timespec nap{static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
    Futex(slot.sequence, FUTEX_WAIT, seen, &nap);
  }
  slot.sleeping.store(0, std::memory_order_relaxed);
  return moved;
}

// The echo child's thread of pair: answers every request with a ping's reply; after a request
// it spins up to spin for the next, and after the last of a block (and at its start) it sleeps.
[[noreturn]] void Echo(Pair& pair, Clock::duration spin) {
  unsigned char request[kPingRequestBytes];
  const unsigned char reply[kPingReplyBytes] = {};
  std::uint32_t seen = pair.request.sequence.load(std::memory_order_acquire);
  Clock::duration next = Clock::duration::zero();
  for (;;) {
    if (!Await(pair.request, seen, next, kEchoPatience)) {
      next = Clock::duration::zero();
      continue;
    }
    seen = pair.request.sequence.load(std::memory_order_acquire);
    std::memcpy(request, pair.request.bytes, sizeof request);
    Post(pair.reply, reply, sizeof reply);
    next = request[0] == kLastOfBlock ? Clock::duration::zero() : spin;
  }
}

// One round trip on pair from the parent's side, the reply awaited with a spin of spin; false
// when the echo child did not answer within kPatience.
bool RoundTrip(Pair& pair, Clock::duration spin, unsigned char first = 0) {
  unsigned char request[kPingRequestBytes] = {};
  unsigned char reply[kPingReplyBytes];
  request[0] = first;
  const std::uint32_t seen = pair.reply.sequence.load(std::memory_order_relaxed);
  Post(pair.request, request, sizeof request);
  if (!Await(pair.reply, seen, spin, kPatience)) return false;
  std::memcpy(reply, pair.reply.bytes, sizeof reply);
  benchmark::DoNotOptimize(reply);
  return true;
}

// A timed block of the spinning floor: an untimed round trip first wakes the echo's thread,
// and the last one, untimed too, sends it back to sleep.
std::optional<double> SpinningBlockMeanMicros() {
  Pair& pair = floors->spinning;
  if (!RoundTrip(pair, kSpinAlways)) return std::nullopt;
  std::optional<double> mean = BlockMeanMicros([&pair] { return RoundTrip(pair, kSpinAlways); }, kBlockRoundTrips);
  if (!RoundTrip(pair, kSpinAlways, kLastOfBlock)) return std::nullopt;
  return mean;
}

std::shared_ptr<accounti::IAccountService> service;
std::shared_ptr<accounti::IServerSession> session;

bool StillServed() { return session->getVerificationLevel(); }

// Blocks of the spinning floor and of pings over the shared-memory lane in turn, the order
// changing every pair. Counters: the medians of the blocks' mean round trips in microseconds,
// and of the ratio ping over floor within each pair.
void BM_PingBesideSpinningFloor(benchmark::State& state) {
  Figures figures;
  bool floorFirst = true;
  for (auto _ : state) {
    const int lost = accounti_bench::MeasureInTurn(
        figures, floorFirst, SpinningBlockMeanMicros,
        [] { return accounti_bench::PingBlockMeanMicros(*session, kBlockRoundTrips); },
        {"floor_us", "ping_us", "ping_over_floor"});
    if (lost != 0) {
      state.SkipWithError(lost == 1 ? "the echo child is gone" : "the server is gone");
      return;
    }
  }
  figures.Report(state);
}
BENCHMARK(BM_PingBesideSpinningFloor)->Iterations(kBlockPairs)->Unit(benchmark::kMillisecond)->UseRealTime();

// range(0) bare pairs, and as many threads calling ping on one connection, a phase of kPhase
// each in turn. Counters: the medians of the calls per second of all threads together, and of
// the ratio of the runtime's rate to the pairs' within each pair of phases (below 1: the
// runtime is slower).
void BM_ThreadsBesideBarePairs(benchmark::State& state) {
  const auto threads = static_cast<std::size_t>(state.range(0));
  Figures figures;
  bool pairsFirst = true;
  for (auto _ : state) {
    const int lost = accounti_bench::MeasureInTurn(
        figures, pairsFirst,
        [threads] {
          return CallsPerSecond(threads, kPhase,
                                [](std::size_t i) { return RoundTrip(floors->careful[i], kCarefulSpin); });
        },
        [threads] {
          return CallsPerSecond(threads, kPhase, [](std::size_t) {
            session->ping();
            return true;
          });
        },
        {"pairs_calls_per_s", "runtime_calls_per_s", "runtime_over_pairs"});
    if (lost != 0 || !StillServed()) {
      state.SkipWithError(lost == 1 ? "the echo child is gone" : "the server is gone");
      return;
    }
  }
  figures.Report(state);
}
BENCHMARK(BM_ThreadsBesideBarePairs)
    ->ArgName("threads")
    ->RangeMultiplier(2)
    ->Range(1, static_cast<std::int64_t>(kMostPairs))
    ->Iterations(kPhasePairs)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Whether this process maps a shared-memory lane: a memfd mapped shared (the lane's memory is
// one, whatever the runtime names it; this program's own shared memory is anonymous).
bool MapsSharedMemoryLane() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream fields(line);
    std::string range;
    std::string permissions;
    fields >> range >> permissions;
    if (permissions.size() == 4 && permissions[3] == 's' && line.find("/memfd:") != std::string::npos) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  char pattern[] = "/tmp/accounti-floor-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  accounti_bench::Children children;
  children.folder = pattern;
  setenv("IPC2_RUNTIME_DIR", (children.folder + "/run").c_str(), 1);

  void* shared = mmap(nullptr, sizeof(Floors), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) return 1;
  floors = new (shared) Floors();

  const pid_t parent = getpid();
  pid_t echo = fork();
  if (echo == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(0);
    std::vector<std::thread> echoes;
    echoes.emplace_back(Echo, std::ref(floors->spinning), kSpinAlways);
    for (Pair& pair : floors->careful) echoes.emplace_back(Echo, std::ref(pair), kCarefulSpin);
    for (std::thread& thread : echoes) thread.join();
    _exit(0);
  }
  children.pids.push_back(echo);
  pid_t server = fork();
  if (server == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(0);
    accounti_bench::BenchServer::Serve();
    _exit(0);
  }
  children.pids.push_back(server);

  setenv("IPC2_TRANSPORT", "socket", 1);
  service = accounti_bench::ConnectWithin(std::chrono::seconds(10));
  if (service) session = service->registerClient("bench");
  if (!session || !StillServed()) {
    std::fprintf(stderr, "no server reachable\n");
    return 1;
  }
  if (!MapsSharedMemoryLane()) {
    std::fprintf(stderr, "the connection has no shared-memory lane (IPC2_SHM=off?)\n");
    return 1;
  }

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  session.reset();
  service.reset();
  return 0;
}
