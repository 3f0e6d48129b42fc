// The server's quotas per peer, against a server in a child process of the test: a peer over a
// quota loses its own connection (or is not let in), and every other client goes on.
#include <accounti/accounti.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>
#include <filesystem>
#include <memory>
#include <thread>

#include <gtest/gtest.h>
#include <ipc2/ipc2.h>

#include "FakeAccountService.h"
#include "FakeClientSession.h"
#include "ReportCapture.h"

using namespace zam::iface::accounti;
using testing_support::FakeAccountService;
using testing_support::FakeClientSession;
using testing_support::ReportCapture;

namespace {

// The server child starts at the same time as the test, so early attempts may find nobody.
// Retrying until the deadline avoids a fixed wait, and null tells the caller that no connection
// came about.
std::shared_ptr<IAccountService> ConnectWithin(std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (auto service = IAccountService::Connect()) return service;
    if (std::chrono::steady_clock::now() > deadline) return nullptr;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// A server child with one quota set in its environment; the test process is its client.
class QuotaServer {
 public:
  // Starts the server without waiting for it; the tests wait by connecting repeatedly. The folder
  // and transport are set before the fork and so shared, while the quota is set in the child alone
  // and leaves the client side unlimited.
  QuotaServer(const char* variable, const char* value) {
    char folder[] = "/tmp/accounti-quota-XXXXXX";
    if (mkdtemp(folder) == nullptr) throw std::runtime_error("mkdtemp failed");
    folder_ = folder;
    setenv("IPC2_RUNTIME_DIR", (folder_ + "/run").c_str(), 1);
    setenv("IPC2_TRANSPORT", "socket", 1);
    int stop[2];
    if (pipe(stop) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ == 0) {
      // With its own copy of the write end still open, the child would wait for ever for the pipe
      // to end.
      close(stop[1]);
      setenv(variable, value, 1);
      kiv::SetSink([](const kiv::Report&) {});
      auto service = FakeAccountService::Register();
      char byte;
      // Blocks until the destructor closes the parent's end, at which point read returns 0.
      while (read(stop[0], &byte, 1) > 0) {
      }
      // Ends the child here, so that it does not return into the test framework it was forked
      // from.
      _exit(0);
    }
    close(stop[0]);
    stop_ = stop[1];
  }
  // The order counts: closing the pipe tells the child to stop, waiting lets it finish, and just
  // then is its folder removed.
  ~QuotaServer() {
    close(stop_);
    int status = 0;
    // After a failed fork pid_ is -1, and waitpid would take that to mean any child.
    if (pid_ > 0) waitpid(pid_, &status, 0);
    std::filesystem::remove_all(folder_);
  }
  // A copy would close the same descriptor and wait for the same child a second time.
  QuotaServer(const QuotaServer&) = delete;
  QuotaServer& operator=(const QuotaServer&) = delete;

 private:
  std::string folder_;
  pid_t pid_ = -1;
  int stop_ = -1;
};

TEST(Quota, APeerOverTheServersObjectQuotaLosesOnlyItsOwnConnection) {
  // Declared before the clients and therefore destroyed after them, so the connections end while
  // the server still runs.
  QuotaServer server("IPC2_OBJECT_LIMIT", "3");
  ReportCapture reports;
  auto greedy = ConnectWithin(std::chrono::seconds(10));
  auto polite = ConnectWithin(std::chrono::seconds(10));
  ASSERT_TRUE(greedy);
  ASSERT_TRUE(polite);
  auto session = polite->registerClient("polite");

  std::vector<std::shared_ptr<FakeClientSession>> callbacks;
  for (int i = 0; i < 3; ++i) {
    callbacks.push_back(std::make_shared<FakeClientSession>());
    greedy->addClientSession(callbacks.back());
    // Four callbacks come from the server for each accepted object, which shows it was really held
    // and called.
    EXPECT_EQ(4u, callbacks.back()->Notifications().size()) << "within the quota each is served";
  }
  // One more than the limit of 3. The three before it are still alive in the vector, so none of
  // their places has become free.
  callbacks.push_back(std::make_shared<FakeClientSession>());
  try {
    greedy->addClientSession(callbacks.back());  // one object too many
  } catch (const zam::proglibs::ipc2::RemoteError&) {
    // the call fails as the server closes the connection
  }
  EXPECT_TRUE(callbacks.back()->Notifications().empty());
  // A call on the lost connection gives null and does not throw, unlike the call that was under
  // way when it closed.
  EXPECT_EQ(nullptr, greedy->registerClient("greedy")) << "the greedy client's connection is gone";

  session->setAccountId("still here");
  EXPECT_EQ("still here", session->getAccountId()) << "the other client goes on";
  auto later = ConnectWithin(std::chrono::seconds(10));
  ASSERT_TRUE(later) << "and new clients are served";
  EXPECT_TRUE(later->registerClient("later"));
}

// Here the quota refuses a new connection and leaves the existing ones alone, while the object
// quota above ends the connection that breaks it.
TEST(Quota, AUserPastTheConnectionQuotaIsNotLetInUntilOneOfItsConnectionsEnds) {
  QuotaServer server("IPC2_CONNECTIONS_PER_USER", "2");
  ReportCapture reports;
  auto first = ConnectWithin(std::chrono::seconds(10));
  // A single attempt is enough, since the first connection has shown that the server is up.
  auto second = IAccountService::Connect();
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_EQ(nullptr, IAccountService::Connect()) << "a third connection of the same user";
  // A refused attempt must neither take a place nor free one, so the next one fails in the same
  // way.
  EXPECT_EQ(nullptr, IAccountService::Connect());
  auto session = second->registerClient("second");
  session->ping();
  EXPECT_TRUE(session->getAccountId().size() > 0) << "the connections within the quota are served";
  // Gives up the first connection, which brings the user from two down to one.
  first.reset();
  session.reset();
  // The server is another process and may notice the ended connection a little later, so this
  // retries where a single attempt could come too early.
  auto again = ConnectWithin(std::chrono::seconds(10));
  ASSERT_TRUE(again) << "a place is free again once a connection ended";
  EXPECT_TRUE(again->registerClient("again"));
}

}  // namespace
