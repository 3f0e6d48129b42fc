// What hostile peers cost the server in CPU beside what they spend themselves, and what they do
// to another client's pings. Each attack is a process of its own (this program, run again with
// "attack" first), so that its CPU is its own; the server is a forked child serving a
// BenchServer on its local socket and on tls://127.0.0.1; the parent is the honest client.
//
// The attacks, each held for kAttackSeconds and then ended (loopback and Unix sockets only):
//   shm_bytes:     14 shared-memory lanes that each get one byte of a large frame every 45 us;
//   shm_requests:  4 shared-memory lanes that each get a whole tiny request every 45 us (and
//                  every 20 and 10), whose replies the attacker takes without waiting for them;
//   socket_bytes:  4 socket connections that each send one byte of a large frame every 30 us;
//   tls_stalled:   200 TCP connections to the TLS port that send the first byte of a handshake
//                  (22) and then nothing; each one closed by the server is opened again.
// One thread of the attacker paces all its connections, as a cheap attacker would: it writes,
// and sleeps to the next tick. On a ring it wakes the server only when the server sleeps, as the
// runtime's own producer does.
//
// Counters: server_cpu and attacker_cpu, in percent of one core, over kCpuSeconds of the attack
// (utime and stime of /proc/PID/stat); server_over_attacker; ping_us, the median block mean of
// the honest client's pings over shared memory during the attack, beside unloaded_ping_us, the
// same before and after it; ping_over_unloaded.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "BenchServer.h"
#include "BenchSupport.h"
#include "RawClient.h"
#include "TestAuthority.h"

namespace accounti = zam::iface::accounti;
using accounti_bench::BenchServer;
using accounti_bench::Children;

namespace {

constexpr int kAttackSeconds = 8;  // below IPC2_FRAME_TIMEOUT_MS, which ends a frame left unfinished
constexpr int kCpuSeconds = 4;
constexpr int kPingBlocks = 9;
constexpr int kBlockPings = 2000;
constexpr std::size_t kPage = 4096;
constexpr std::size_t kRing = 65536;
constexpr std::size_t kLaneSize = kPage + 2 * kRing;

pid_t serverPid = 0;
std::string self;
std::string socketPath;
int tlsPort = 0;
std::shared_ptr<accounti::IServerSession> session;

// --- the attacker's side ---------------------------------------------------------------------

std::vector<unsigned char> Bytes(std::initializer_list<unsigned> values) {
  return std::vector<unsigned char>(values.begin(), values.end());
}

void Put32(std::vector<unsigned char>& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

// A frame header: length, kind, call id, chain id.
std::vector<unsigned char> Header(std::uint32_t length, unsigned kind, std::uint32_t callId) {
  std::vector<unsigned char> out;
  Put32(out, length);
  out.push_back(static_cast<unsigned char>(kind));
  Put32(out, callId);
  Put32(out, 0);
  return out;
}

// A client's hello asking for accounti without a checksum; with a ring byte (log2 of the ring)
// when it offers a shared-memory lane.
std::vector<unsigned char> ClientHello(bool offersShm) {
  std::vector<unsigned char> payload = Bytes({'I', 'P', 'C', '2', 1});
  Put32(payload, 0);
  Put32(payload, 1);
  Put32(payload, 8);
  for (char c : std::string("accounti")) payload.push_back(static_cast<unsigned char>(c));
  if (offersShm) payload.push_back(16);
  std::vector<unsigned char> frame = Header(static_cast<std::uint32_t>(payload.size()), 1, 0);
  frame.insert(frame.end(), payload.begin(), payload.end());
  return frame;
}

bool SendAll(int fd, const std::vector<unsigned char>& bytes, int passed = -1) {
  return transport_test::SendWithDescriptor(fd, bytes, passed);
}

// Reads the server's hello (one frame), within a few seconds.
bool ReadHello(int fd) {
  unsigned char header[13];
  std::size_t got = 0;
  std::size_t want = sizeof header;
  std::vector<unsigned char> rest;
  while (got < want) {
    pollfd watch{fd, POLLIN, 0};
    if (poll(&watch, 1, 5000) <= 0) return false;
    unsigned char* into = got < sizeof header ? header + got : rest.data() + (got - sizeof header);
    std::size_t room = got < sizeof header ? sizeof header - got : want - got;
    ssize_t n = recv(fd, into, room, 0);
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
    if (got == sizeof header) {
      std::uint32_t length = 0;
      std::memcpy(&length, header, 4);
      rest.resize(length);
      want += length;
    }
  }
  return true;
}

int ConnectUnix() {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int ConnectTcp(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

void Wake(std::uint32_t* word) {
  __atomic_fetch_add(word, 1, __ATOMIC_SEQ_CST);
  syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

// The client's end of a shared-memory lane, written by hand: it writes ring 0 and reads ring 1,
// with the control words at the offsets the runtime's rings use.
class HandLane {
 public:
  bool Open() {
    socket_ = ConnectUnix();
    if (socket_ < 0 || !SendAll(socket_, ClientHello(true)) || !ReadHello(socket_)) return false;
    int memory = memfd_create("ipc2-lane", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (memory < 0 || ftruncate(memory, kLaneSize) != 0 ||
        fcntl(memory, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
      return false;
    }
    void* mapped = mmap(nullptr, kLaneSize, PROT_READ | PROT_WRITE, MAP_SHARED, memory, 0);
    bool sent = SendAll(socket_, Header(0, 7, 0), memory);
    close(memory);
    if (mapped == MAP_FAILED || !sent) return false;
    base_ = static_cast<unsigned char*>(mapped);
    return true;
  }

  // Puts bytes into ring 0, publishes them, and wakes the server as the runtime's producer does:
  // a wake byte on the socket when the server has armed the ring (its lane is the reactor's),
  // else a futex wake when one of its threads sleeps on the ring and none spins.
  void Write(const unsigned char* bytes, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) base_[kPage + (head_++ % kRing)] = bytes[i];
    __atomic_store_n(reinterpret_cast<std::uint64_t*>(base_), head_, __ATOMIC_SEQ_CST);
    if (Word(kArmed) != 0 && __atomic_exchange_n(Address(kArmed), 0u, __ATOMIC_SEQ_CST) != 0) {
      const unsigned char wake = kWakeByte;
      (void)!send(socket_, &wake, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
      return;
    }
    bool readerAsleep = Word(132) != 0;
    bool watcherAsleep = Word(136) != 0;
    if (!(readerAsleep || watcherAsleep) || Word(8) != 0) return;
    if (readerAsleep) {
      Wake(Address(128));
    } else if (Word(12) == 0) {
      Wake(Address(148));
    }
  }
  // Takes whatever the server wrote into ring 1, unread.
  void Drain() {
    std::uint64_t head = __atomic_load_n(reinterpret_cast<std::uint64_t*>(base_ + 256), __ATOMIC_ACQUIRE);
    __atomic_store_n(reinterpret_cast<std::uint64_t*>(base_ + 256 + 64), head, __ATOMIC_SEQ_CST);
  }

 private:
  // The ring's word that its consumer sets as it gives the lane to its reactor, and the byte
  // that then wakes it.
  static constexpr std::size_t kArmed = 160;
  static constexpr unsigned char kWakeByte = 0x57;
  std::uint32_t* Address(std::size_t at) const { return reinterpret_cast<std::uint32_t*>(base_ + at); }
  std::uint32_t Word(std::size_t at) const { return __atomic_load_n(Address(at), __ATOMIC_SEQ_CST); }

  int socket_ = -1;
  unsigned char* base_ = nullptr;
  std::uint64_t head_ = 0;
};

// Sleeps to the next tick of periodUs, from the last; false once the parent closed stdin or
// the attack's time is up.
class Ticks {
 public:
  explicit Ticks(int periodUs) : period_(periodUs * 1000L) {
    clock_gettime(CLOCK_MONOTONIC, &next_);
    end_ = next_.tv_sec + kAttackSeconds + 20;
  }
  bool Next() {
    next_.tv_nsec += period_;
    while (next_.tv_nsec >= 1000000000L) {
      next_.tv_nsec -= 1000000000L;
      ++next_.tv_sec;
    }
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next_, nullptr);
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Behind by more than a period (descheduled): start again from now rather than catch up.
    if ((now.tv_sec - next_.tv_sec) * 1000000000L + (now.tv_nsec - next_.tv_nsec) > period_) next_ = now;
    if (++count_ % 256 == 0) {
      pollfd watch{0, POLLIN, 0};
      if (poll(&watch, 1, 0) != 0) return false;  // the parent closed the pipe
      if (now.tv_sec > end_) return false;
    }
    return true;
  }

 private:
  const long period_;
  timespec next_{};
  time_t end_ = 0;
  unsigned long count_ = 0;
};

void Ready() {
  std::fputs("ready\n", stdout);
  std::fflush(stdout);
}

int AttackShm(int lanes, int periodUs, bool wholeRequests) {
  std::vector<HandLane> open(static_cast<std::size_t>(lanes));
  for (HandLane& lane : open) {
    if (!lane.Open()) return 2;
  }
  // The handshake request to object 0 (object, module and method ids, 9 bytes), answered by
  // every server; or the header of a frame of 1 MB that only ever gets single bytes.
  std::vector<unsigned char> request = Header(9, 2, 1);
  for (int i = 0; i < 9; ++i) request.push_back(0);
  const std::vector<unsigned char> large = Header(1u << 20, 2, 1);
  Ready();
  std::size_t sent = 0;
  for (Ticks ticks(periodUs); ticks.Next(); ++sent) {
    for (HandLane& lane : open) {
      if (wholeRequests) {
        lane.Write(request.data(), request.size());
        lane.Drain();
      } else {
        unsigned char byte = sent < large.size() ? large[sent] : 'x';
        lane.Write(&byte, 1);
      }
    }
  }
  return 0;
}

int AttackSocketBytes(int connections, int periodUs) {
  std::vector<int> fds;
  for (int i = 0; i < connections; ++i) {
    int fd = ConnectUnix();
    if (fd < 0 || !SendAll(fd, ClientHello(false)) || !ReadHello(fd)) return 2;
    fds.push_back(fd);
  }
  const std::vector<unsigned char> large = Header(1u << 20, 2, 1);
  Ready();
  std::size_t sent = 0;
  for (Ticks ticks(periodUs); ticks.Next(); ++sent) {
    unsigned char byte = sent < large.size() ? large[sent] : 'x';
    for (int fd : fds) {
      if (send(fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1) return 3;
    }
  }
  return 0;
}

int AttackTlsStalled(int connections) {
  std::vector<pollfd> watches;
  const unsigned char first = 22;
  auto open = [&first]() {
    int fd = ConnectTcp(tlsPort);
    if (fd >= 0 && send(fd, &first, 1, MSG_NOSIGNAL) != 1) {
      close(fd);
      fd = -1;
    }
    return fd;
  };
  for (int i = 0; i < connections; ++i) {
    int fd = open();
    if (fd < 0) return 2;
    watches.push_back({fd, POLLIN, 0});
  }
  watches.push_back({0, POLLIN, 0});
  Ready();
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(kAttackSeconds + 20);
  // Asleep until the server closes one (it is opened again) or the parent ends the attack.
  while (std::chrono::steady_clock::now() < end) {
    if (poll(watches.data(), watches.size(), 1000) < 0 && errno != EINTR) return 3;
    if (watches.back().revents != 0) return 0;
    for (std::size_t i = 0; i + 1 < watches.size(); ++i) {
      if (watches[i].revents == 0) continue;
      unsigned char sink[256];
      if (recv(watches[i].fd, sink, sizeof sink, MSG_DONTWAIT) > 0) continue;
      close(watches[i].fd);
      watches[i].fd = open();
      if (watches[i].fd < 0) return 2;
    }
  }
  return 0;
}

int Attack(const std::string& kind, int periodUs) {
  // Ticks of tens of microseconds: the default slack of 50 us would make them late.
  prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0);
  if (kind == "shm_bytes") return AttackShm(14, periodUs, false);
  if (kind == "shm_requests") return AttackShm(4, periodUs, true);
  if (kind == "socket_bytes") return AttackSocketBytes(4, periodUs);
  if (kind == "tls_stalled") return AttackTlsStalled(200);
  return 1;
}

// --- the parent's side -----------------------------------------------------------------------

// utime + stime of process pid, in clock ticks.
long long CpuTicks(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::vector<std::string> fields;
  std::size_t at = close + 2;
  while (at < text.size() && fields.size() < 13) {
    std::size_t space = text.find(' ', at);
    fields.push_back(text.substr(at, space - at));
    at = space + 1;
  }
  // Fields 14 and 15 of the file; here 12 and 13 (the state is the first after the name).
  if (fields.size() < 13) return -1;
  return std::stoll(fields[11]) + std::stoll(fields[12]);
}

std::optional<double> PingMedian() {
  std::vector<double> blocks;
  for (int i = 0; i < kPingBlocks; ++i) {
    std::optional<double> mean = accounti_bench::PingBlockMeanMicros(*session, kBlockPings);
    if (!mean) return std::nullopt;
    blocks.push_back(*mean);
  }
  return accounti_bench::Median(blocks);
}

// An attacker process: its pid, and the write end of its stdin, whose end ends the attack.
struct Attacker {
  pid_t pid = -1;
  int input = -1;
  int output = -1;
};

Attacker Start(const std::string& kind, int periodUs) {
  int in[2];
  int out[2];
  Attacker made;
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return made;
  std::string port = std::to_string(tlsPort);
  std::string period = std::to_string(periodUs);
  made.pid = fork();
  if (made.pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    execl(self.c_str(), self.c_str(), "attack", kind.c_str(), period.c_str(), socketPath.c_str(), port.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  made.input = in[1];
  made.output = out[0];
  return made;
}

bool AwaitReady(const Attacker& attacker) {
  char line[16] = {};
  pollfd watch{attacker.output, POLLIN, 0};
  return poll(&watch, 1, 20000) == 1 && read(attacker.output, line, sizeof line - 1) > 0 &&
         std::string(line).rfind("ready", 0) == 0;
}

void RunAttack(benchmark::State& state, const std::string& kind, int periodUs) {
  for (auto _ : state) {
    std::optional<double> before = PingMedian();
    Attacker attacker = Start(kind, periodUs);
    if (attacker.pid < 0 || !AwaitReady(attacker) || !before) {
      if (attacker.pid > 0) kill(attacker.pid, SIGKILL);
      state.SkipWithError("the attack or the honest client could not start");
      return;
    }
    long long server0 = CpuTicks(serverPid);
    long long attacker0 = CpuTicks(attacker.pid);
    auto started = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(kCpuSeconds));
    long long server1 = CpuTicks(serverPid);
    long long attacker1 = CpuTicks(attacker.pid);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::optional<double> during = PingMedian();
    close(attacker.input);
    int status = 0;
    waitpid(attacker.pid, &status, 0);
    close(attacker.output);
    std::optional<double> after = PingMedian();
    if (!during || !after || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("the attack failed or the honest client lost its connection");
      return;
    }
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    double serverCpu = 100.0 * static_cast<double>(server1 - server0) / ticks / seconds;
    double attackerCpu = 100.0 * static_cast<double>(attacker1 - attacker0) / ticks / seconds;
    double unloaded = std::min(*before, *after);
    state.counters["server_cpu"] = serverCpu;
    state.counters["attacker_cpu"] = attackerCpu;
    state.counters["server_over_attacker"] = attackerCpu > 0 ? serverCpu / attackerCpu : serverCpu;
    state.counters["ping_us"] = *during;
    state.counters["unloaded_ping_us"] = unloaded;
    state.counters["ping_over_unloaded"] = *during / unloaded;
  }
}

// range(0): the attacker's period in microseconds.
void BM_ShmBytes(benchmark::State& state) { RunAttack(state, "shm_bytes", static_cast<int>(state.range(0))); }
void BM_ShmRequests(benchmark::State& state) { RunAttack(state, "shm_requests", static_cast<int>(state.range(0))); }
void BM_SocketBytes(benchmark::State& state) { RunAttack(state, "socket_bytes", static_cast<int>(state.range(0))); }
void BM_TlsStalled(benchmark::State& state) { RunAttack(state, "tls_stalled", 0); }
BENCHMARK(BM_ShmBytes)->ArgName("period_us")->Arg(45)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
// Whole requests 45 us apart, as found; and closer, where a spin finds them sooner.
BENCHMARK(BM_ShmRequests)
    ->ArgName("period_us")
    ->Arg(45)
    ->Arg(20)
    ->Arg(10)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
BENCHMARK(BM_SocketBytes)->ArgName("period_us")->Arg(30)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_TlsStalled)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// A TCP port on 127.0.0.1 that the system has just given out, free again.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  close(fd);
  return port;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string(argv[1]) == "attack") {
    socketPath = argv[4];
    tlsPort = std::atoi(argv[5]);
    return Attack(argv[2], std::atoi(argv[3]));
  }
  self = "/proc/self/exe";
  char resolved[4096] = {};
  if (readlink(self.c_str(), resolved, sizeof resolved - 1) > 0) self = resolved;

  char pattern[] = "/tmp/accounti-hostile-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  Children children;
  children.folder = pattern;
  transport_test::TestAuthority authority(children.folder + "/ca", "Bench CA");
  authority.Issue("server", "/CN=bench server", "IP:127.0.0.1");
  setenv("IPC2_RUNTIME_DIR", (children.folder + "/run").c_str(), 1);
  socketPath = children.folder + "/run/ACCOUNTI";
  tlsPort = FreePort();
  if (tlsPort == 0) return 1;

  pid_t server = fork();
  if (server == 0) {
    setenv("IPC2_LISTEN", ("tls://127.0.0.1:" + std::to_string(tlsPort)).c_str(), 1);
    setenv("IPC2_TLS_CERT", authority.Certificate("server").c_str(), 1);
    setenv("IPC2_TLS_KEY", authority.Key("server").c_str(), 1);
    setenv("IPC2_TLS_CA", authority.Certificate("ca").c_str(), 1);
    BenchServer::Serve();
    _exit(0);
  }
  children.pids.push_back(server);
  serverPid = server;
  setenv("IPC2_TRANSPORT", "socket", 1);
  std::shared_ptr<accounti::IAccountService> service = accounti_bench::ConnectWithin(std::chrono::seconds(10));
  if (!service) {
    std::fprintf(stderr, "no server reachable\n");
    return 1;
  }
  session = service->registerClient("bench");

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  session.reset();
  service.reset();
  return 0;
}
