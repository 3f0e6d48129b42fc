// The server's quotas per peer, against a server in a child process of the test: a peer over a
// quota loses its own connection (or is not let in), with one report, and a client that keeps
// calling meanwhile sees no failed call.
#include <accounti/accounti.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <ipc2/ipc2.h>

#include "FakeAccountService.h"
#include "FakeClientSession.h"
#include "Hex.h"
#include "ProcessFigures.h"
#include "RawClient.h"
#include "ReportCapture.h"

using namespace zam::iface::accounti;
using namespace std::chrono_literals;
using testing_support::FakeAccountService;
using testing_support::FakeClientSession;
using testing_support::ReportCapture;
using transport_test::kClientHello;
using transport_test::RawClient;

namespace {

using Clock = std::chrono::steady_clock;
using Setting = std::pair<const char*, const char*>;
using Bytes = std::vector<unsigned char>;

std::shared_ptr<IAccountService> ConnectWithin(std::chrono::seconds limit) {
  ReportCapture untilTheServerIsUp;  // each attempt before it listens is reported
  auto deadline = Clock::now() + limit;
  for (;;) {
    if (auto service = IAccountService::Connect()) return service;
    if (Clock::now() > deadline) return nullptr;
    std::this_thread::sleep_for(20ms);
  }
}

void PutU32(Bytes& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<unsigned char>(value >> shift));
}

// A request frame with the given call id and payload.
Bytes Request(std::uint32_t callId, const Bytes& payload) {
  Bytes frame;
  PutU32(frame, static_cast<std::uint32_t>(payload.size()));
  frame.push_back(2);
  PutU32(frame, callId);
  PutU32(frame, 0);
  frame.insert(frame.end(), payload.begin(), payload.end());
  return frame;
}

// A request for an object the server does not have: answered with an error frame at once.
Bytes ForNobody(std::size_t size = 4) {
  Bytes payload(size, 0);
  payload[0] = 99;
  return payload;
}

// addClientSession on the server's root object with the client's object 5: the server calls that
// object back, and the call waits for as long as this client does not answer.
const Bytes kAddClientSession = testing_support::BytesOf("00 00 00 00 01 04 00 00 00 05 00 00 00");

std::string Hex(const Bytes& bytes) { return testing_support::HexOf(bytes); }

// A server child with the given settings in its environment; the test process is its clients.
// Its reports go to a file, one line each, so that the test can count them.
class QuotaServer {
 public:
  explicit QuotaServer(const std::vector<Setting>& settings) {
    char folder[] = "/tmp/accounti-quota-XXXXXX";
    if (mkdtemp(folder) == nullptr) throw std::runtime_error("mkdtemp failed");
    folder_ = folder;
    setenv("IPC2_RUNTIME_DIR", (folder_ + "/run").c_str(), 1);
    setenv("IPC2_TRANSPORT", "socket", 1);
    int stop[2];
    if (pipe(stop) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ == 0) {
      close(stop[1]);
      for (const Setting& setting : settings) setenv(setting.first, setting.second, 1);
      int reports = open(ReportsPath().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      kiv::SetSink([reports](const kiv::Report& report) {
        std::string line = report.message + "\n";
        ssize_t written = write(reports, line.data(), line.size());
        (void)written;
      });
      auto service = FakeAccountService::Register();
      char byte;
      while (read(stop[0], &byte, 1) > 0) {
      }
      _exit(0);
    }
    close(stop[0]);
    stop_ = stop[1];
  }
  ~QuotaServer() {
    close(stop_);
    int status = 0;
    if (pid_ > 0) waitpid(pid_, &status, 0);
    std::filesystem::remove_all(folder_);
  }
  QuotaServer(const QuotaServer&) = delete;
  QuotaServer& operator=(const QuotaServer&) = delete;

  std::string SocketPath() const { return folder_ + "/run/ACCOUNTI"; }

  // The server's reports that mention text.
  std::vector<std::string> ReportsWith(const std::string& text) const {
    std::vector<std::string> found;
    std::ifstream in(ReportsPath());
    for (std::string line; std::getline(in, line);) {
      if (line.find(text) != std::string::npos) found.push_back(line);
    }
    return found;
  }
  // Waits a little for a report that a server thread may still be writing.
  std::vector<std::string> ReportsWithin(const std::string& text, std::chrono::milliseconds limit = 5s) const {
    auto deadline = Clock::now() + limit;
    std::vector<std::string> found = ReportsWith(text);
    while (found.empty() && Clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
      found = ReportsWith(text);
    }
    return found;
  }

  // A field of the server's /proc status, as a number ("VmRSS" in kB, "Threads").
  long Status(const std::string& field) const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(in, line);) {
      if (line.compare(0, field.size() + 1, field + ":") == 0) return std::stol(line.substr(field.size() + 1));
    }
    return -1;
  }
  // Its open descriptors: two for each connection it holds (its socket and the lane of a call).
  long Descriptors() const { return static_cast<long>(testing_support::ReadProcessFigures(pid_).descriptors); }

 private:
  std::string ReportsPath() const { return folder_ + "/reports"; }

  std::string folder_;
  pid_t pid_ = -1;
  int stop_ = -1;
};

// The next frame from the server, header and payload as hex; shorter when none comes whole.
std::string ReadFrame(RawClient& raw) { return Hex(raw.ReadFrame()); }

// A raw connection past the hellos, or none when the server does not let it in.
std::unique_ptr<RawClient> Greeted(const QuotaServer& server) {
  auto raw = std::make_unique<RawClient>(server.SocketPath());
  if (!raw->Connected()) return nullptr;
  raw->Send(kClientHello);
  std::string hello = ReadFrame(*raw);
  if (hello.size() < 14 || hello.compare(12, 2, "01") != 0) return nullptr;  // kind Hello
  return raw;
}

// A client that keeps calling, as a user's program would, while a test attacks the server.
class PoliteClient {
 public:
  PoliteClient() : service_(ConnectWithin(10s)) {
    if (service_) session_ = service_->registerClient("polite");
    if (session_) thread_ = std::thread([this] { Run(); });
  }
  ~PoliteClient() { Stop(); }
  PoliteClient(const PoliteClient&) = delete;
  PoliteClient& operator=(const PoliteClient&) = delete;

  bool Ready() const { return session_ != nullptr; }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // After Stop, what it saw.
  int Calls() const { return calls_; }
  int Failures() const { return failures_; }
  std::chrono::microseconds Longest() const { return longest_; }

 private:
  // At least one call, however soon it is stopped: a loaded machine may start the thread late.
  void Run() {
    do {
      auto start = Clock::now();
      bool good = false;
      try {
        good = session_->getAccountId() == "id of polite";
      } catch (const std::exception&) {
      }
      longest_ = std::max(longest_, std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start));
      ++calls_;
      if (!good) ++failures_;
      std::this_thread::sleep_for(1ms);
    } while (!stop_);
  }

  std::shared_ptr<IAccountService> service_;
  std::shared_ptr<IServerSession> session_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  int calls_ = 0;
  int failures_ = 0;
  std::chrono::microseconds longest_{0};
};

// What the polite client must have seen: calls throughout, none failed, none held up long.
void ExpectServedThroughout(PoliteClient& polite) {
  polite.Stop();
  EXPECT_GT(polite.Calls(), 0);
  EXPECT_EQ(0, polite.Failures()) << "of " << polite.Calls() << " calls";
  EXPECT_LT(polite.Longest(), 3s) << "the longest call of the client that kept calling";
}

TEST(Quota, APeerOverTheServersObjectQuotaLosesOnlyItsOwnConnection) {
  QuotaServer server(std::vector<Setting>{{"IPC2_OBJECT_LIMIT", "3"}});
  ReportCapture reports;
  auto greedy = ConnectWithin(10s);
  ASSERT_TRUE(greedy);
  PoliteClient polite;
  ASSERT_TRUE(polite.Ready());

  std::vector<std::shared_ptr<FakeClientSession>> callbacks;
  for (int i = 0; i < 3; ++i) {
    callbacks.push_back(std::make_shared<FakeClientSession>());
    greedy->addClientSession(callbacks.back());
    EXPECT_EQ(4u, callbacks.back()->Notifications().size()) << "within the quota each is served";
  }
  callbacks.push_back(std::make_shared<FakeClientSession>());
  try {
    greedy->addClientSession(callbacks.back());  // one object too many
  } catch (const zam::proglibs::ipc2::RemoteError&) {
    // the call fails as the server closes the connection
  }
  EXPECT_TRUE(callbacks.back()->Notifications().empty());
  EXPECT_EQ(nullptr, greedy->registerClient("greedy")) << "the greedy client's connection is gone";
  EXPECT_THAT(server.ReportsWithin("IPC2_OBJECT_LIMIT"), ::testing::SizeIs(1));

  ExpectServedThroughout(polite);
  auto later = ConnectWithin(10s);
  ASSERT_TRUE(later) << "and new clients are served";
  EXPECT_TRUE(later->registerClient("later"));
}

TEST(Quota, AUserPastTheConnectionQuotaIsNotLetInUntilOneOfItsConnectionsEnds) {
  QuotaServer server(std::vector<Setting>{{"IPC2_CONNECTIONS_PER_USER", "2"}});
  ReportCapture reports;
  auto first = ConnectWithin(10s);
  auto second = IAccountService::Connect();
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_EQ(nullptr, IAccountService::Connect()) << "a third connection of the same user";
  EXPECT_EQ(nullptr, IAccountService::Connect());
  EXPECT_THAT(server.ReportsWithin("IPC2_CONNECTIONS_PER_USER"), ::testing::SizeIs(1)) << "reported once";
  auto session = second->registerClient("second");
  session->ping();
  EXPECT_TRUE(session->getAccountId().size() > 0) << "the connections within the quota are served";
  first.reset();
  session.reset();
  auto again = ConnectWithin(10s);
  ASSERT_TRUE(again) << "a place is free again once a connection ended";
  EXPECT_TRUE(again->registerClient("again"));
}

// Replies far larger than the queue limit, to many threads at once: the server waits for a
// client that reads them, and nobody loses the connection.
TEST(Quota, LargeRepliesToManyThreadsWaitForTheirReaderPastTheQueueLimit) {
  QuotaServer server(std::vector<Setting>{{"IPC2_QUEUE_LIMIT", "4096"}});
  auto service = ConnectWithin(10s);
  ASSERT_TRUE(service);
  auto session = service->registerClient("large");
  const std::string large(200 * 1024, 'x');
  session->setAccountId(large);
  std::atomic<int> whole{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) whole += session->getAccountId() == large ? 1 : 0;
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(80, whole.load());
  EXPECT_THAT(server.ReportsWith("closed"), ::testing::IsEmpty());
}

// A server with quotas, a client that keeps calling meanwhile, and a raw connection that
// attacks the server.
class Attack : public ::testing::Test {
 protected:
  void Start(const std::vector<Setting>& settings) {
    server = std::make_unique<QuotaServer>(settings);
    polite = std::make_unique<PoliteClient>();
    ASSERT_TRUE(polite->Ready());
    raw = Greeted(*server);
    ASSERT_TRUE(raw);
  }
  // The attacker lost its connection, the server reported it once, and nobody else noticed.
  void ExpectOnlyTheAttackerClosed(const std::string& variable, const std::string& problem) {
    EXPECT_TRUE(raw->ClosedByServer());
    EXPECT_THAT(server->ReportsWithin(variable),
                ::testing::ElementsAre(::testing::HasSubstr(problem + " (" + variable + ")")));
    ExpectServedThroughout(*polite);
  }
  void Send(const Bytes& frame) { raw->Send(Hex(frame)); }
  // The kind of the next frame the server sends, as hex ("02" for a request).
  std::string NextKind() { return ReadFrame(*raw).substr(12, 2); }

  std::unique_ptr<QuotaServer> server;
  std::unique_ptr<PoliteClient> polite;
  std::unique_ptr<RawClient> raw;
};

// A peer that sends requests and never reads the replies: once the socket is full the server
// waits for it (the queue limit bounds what it holds meanwhile), and after the frame timeout
// without any progress it closes the connection. One serving thread, so that nothing more is
// read meanwhile and the requests cannot pass the queue limit first.
TEST_F(Attack, APeerThatNeverReadsItsRepliesLosesItsConnectionAfterTheFrameTimeout) {
  Start({{"IPC2_QUEUE_LIMIT", "4096"}, {"IPC2_FRAME_TIMEOUT_MS", "300"}, {"IPC2_SERVE_THREADS", "1"}});
  int small = 1024;
  ::setsockopt(raw->Descriptor(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  Bytes batch;
  for (std::uint32_t call = 1; call <= 32; ++call) {
    Bytes request = Request(call, ForNobody());
    batch.insert(batch.end(), request.begin(), request.end());
  }
  bool refused = false;
  std::size_t sent = 0;
  for (auto deadline = Clock::now() + 60s; !refused && Clock::now() < deadline;) {
    ssize_t done = ::send(raw->Descriptor(), batch.data(), batch.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (done > 0) sent += static_cast<std::size_t>(done);
    refused = done < 0 && (errno == EPIPE || errno == ECONNRESET);
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(refused) << "the server still took requests after " << sent << " bytes of them";
  ExpectOnlyTheAttackerClosed("IPC2_FRAME_TIMEOUT_MS", "the peer has taken nothing of what waits for it for 300 ms");
}

TEST_F(Attack, APeerPastTheRequestsInFlightLosesItsConnection) {
  Start({{"IPC2_REQUESTS_IN_FLIGHT", "4"}});
  // Each request makes the server call this client back, and waits while the callback does.
  for (std::uint32_t call = 1; call <= 4; ++call) {
    Send(Request(call, kAddClientSession));
    EXPECT_EQ("02", NextKind()) << "request " << call << " is served: its callback comes";
  }
  EXPECT_THAT(server->ReportsWith("IPC2_REQUESTS_IN_FLIGHT"), ::testing::IsEmpty()) << "within the quota";
  Send(Request(5, kAddClientSession));
  ExpectOnlyTheAttackerClosed("IPC2_REQUESTS_IN_FLIGHT", "more than 4 requests of the peer are in flight");
}

// With its one serving thread held by a callback that is never answered, the requests that follow
// wait for a thread; their bytes may not grow past the queue limit.
TEST_F(Attack, RequestsThatWaitToBeServedMayNotHoldMoreThanTheQueueLimit) {
  Start({{"IPC2_QUEUE_LIMIT", "4096"}, {"IPC2_SERVE_THREADS", "1"}});
  Send(Request(1, kAddClientSession));
  ASSERT_EQ("02", NextKind()) << "the callback that holds the serving thread";
  Send(Request(2, ForNobody(2000)));
  Send(Request(3, ForNobody(2000)));
  EXPECT_FALSE(raw->ClosedByServer(200ms)) << "two requests of 2000 bytes fit";
  Send(Request(4, ForNobody(2000)));
  ExpectOnlyTheAttackerClosed("IPC2_QUEUE_LIMIT", "more than 4096 bytes of the peer's requests wait to be served");
}

TEST_F(Attack, APeerThatSendsHalfAFrameAndWaitsLosesItsConnectionAtTheFrameTimeout) {
  Start({{"IPC2_FRAME_TIMEOUT_MS", "300"}});
  Bytes request = Request(1, ForNobody());
  Send(Bytes(request.begin(), request.begin() + 15));
  ExpectOnlyTheAttackerClosed("IPC2_FRAME_TIMEOUT_MS", "a frame stayed incomplete for more than 300 ms");
}

// The sanitizers keep freed memory from reuse on purpose (to catch use after free), so that only
// a plain build can show the server's memory returning.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kHeapIsTheSystems = false;
#else
constexpr bool kHeapIsTheSystems = true;
#endif

// Raises this process's descriptor limit, which the server child inherits, as far as allowed;
// returns the limit now.
rlim_t RaiseDescriptorLimit(rlim_t wanted) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  limit.rlim_cur = std::max(limit.rlim_cur, std::min(wanted, limit.rlim_max));
  setrlimit(RLIMIT_NOFILE, &limit);
  getrlimit(RLIMIT_NOFILE, &limit);
  return limit.rlim_cur;
}

// Opens count raw connections at once from several threads, each past the hellos, holds them all
// open together, then closes them all at once. Returns how many were let in, and the server's
// resident size while they were all open.
std::pair<int, long> Flood(const QuotaServer& server, int count) {
  constexpr int kThreads = 8;
  std::vector<std::vector<std::unique_ptr<RawClient>>> opened(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&server, &opened, t, count] {
      for (int i = t; i < count; i += kThreads) {
        if (auto raw = Greeted(server)) opened[t].push_back(std::move(raw));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  int admitted = 0;
  for (const auto& some : opened) admitted += static_cast<int>(some.size());
  long peak = server.Status("VmRSS");
  opened.clear();
  return {admitted, peak};
}

// Waits until the server's descriptors are down to at most count, that is, until it has let go
// of every flooding connection.
bool WaitForDescriptors(const QuotaServer& server, long count, std::chrono::seconds limit) {
  auto deadline = Clock::now() + limit;
  while (server.Descriptors() > count) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

TEST(Quota, FloodsOfAThousandConnectionsLeaveTheServerAsItWasAndItsClientsServed) {
  constexpr int kFloods = 4;
  // The server holds two descriptors per connection, this process one.
  if (RaiseDescriptorLimit(8192) < 4500) GTEST_SKIP() << "this machine allows too few open files for 1000 connections";
  QuotaServer server(std::vector<Setting>{{"IPC2_CONNECTIONS_PER_USER", "1100"}, {"IPC2_SERVE_THREADS", "1"}});
  PoliteClient polite;
  ASSERT_TRUE(polite.Ready());
  // Two first floods, so that what the server keeps for good is there before the measure starts:
  // the heap arenas that the C library makes for threads that run at once (up to eight per core,
  // about 16 kB each, never given back), the stacks it keeps of threads that ended, and what a
  // flood leaves where the heap's last trim does not reach (the first flood leaves less).
  long settled = server.Descriptors();
  for (int first = 0; first < 2; ++first) {
    EXPECT_EQ(1000, Flood(server, 1000).first);
    ASSERT_TRUE(WaitForDescriptors(server, settled, 60s));
  }
  long before = server.Status("VmRSS");

  // Floods one after another: what the heap keeps for their connections must not add up.
  for (int flood = 1; flood <= kFloods; ++flood) {
    auto [admitted, peak] = Flood(server, 1000);
    EXPECT_EQ(1000, admitted) << "every connection of flood " << flood << " was let in and greeted";
    ASSERT_TRUE(WaitForDescriptors(server, settled, 60s)) << "the server let go of every connection";
    // What the connections held goes as they close, and the heap is trimmed as they go; what it
    // kept for the threads that served them goes as those threads end, idle.
    long after = server.Status("VmRSS");
    auto deadline = Clock::now() + 30s;
    while (kHeapIsTheSystems && after >= before + 2 * 1024 && Clock::now() < deadline) {
      std::this_thread::sleep_for(100ms);
      after = server.Status("VmRSS");
    }
    std::printf("server resident size: %ld kB before, %ld kB with 1000 connections open, %ld kB after flood %d\n",
                before, peak, after, flood);
    if (kHeapIsTheSystems) {
      EXPECT_LT(after, before + 2 * 1024) << "kB after flood " << flood << "; with 1000 connections open it was "
                                          << peak << " kB";
    }
  }
  EXPECT_THAT(server.ReportsWith("closed"), ::testing::IsEmpty()) << "no flooding connection broke a rule";
  ExpectServedThroughout(polite);
  std::printf("the client calling meanwhile: %d calls, %d failed, the longest %lld us\n", polite.Calls(),
              polite.Failures(), static_cast<long long>(polite.Longest().count()));
}

}  // namespace
