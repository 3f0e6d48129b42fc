// A client that hands the server more callback objects than the server's quota allows loses its
// own connection; every other client goes on. The server is a child process of the test.
#include <accounti/accounti.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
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

// Asks again every 20 milliseconds, because the forked server needs a moment before it is
// registered. It tries at least once, and gives null when the time is up, which the callers check.
std::shared_ptr<IAccountService> ConnectWithin(std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (auto service = IAccountService::Connect()) return service;
    if (std::chrono::steady_clock::now() > deadline) return nullptr;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

TEST(ObjectLimit, APeerOverTheServersObjectQuotaLosesOnlyItsOwnConnection) {
  // An array and not a pointer to a literal: mkdtemp writes the generated name over the X
  // characters.
  char folder[] = "/tmp/accounti-objectlimit-XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(folder));
  // Set before the fork so that both processes inherit it and meet in the same fresh folder, apart
  // from a server that may run on the machine.
  setenv("IPC2_RUNTIME_DIR", (std::string(folder) + "/run").c_str(), 1);
  setenv("IPC2_TRANSPORT", "socket", 1);
  int stop[2];
  // The lifeline of the server: the child blocks on reading, and the parent ends it by closing the
  // write end.
  ASSERT_EQ(0, pipe(stop));
  pid_t server = fork();
  ASSERT_GE(server, 0);
  if (server == 0) {
    // The child must give up its own copy of the write end. As long as one is open, read would not
    // see the end of the pipe and the child would not stop.
    close(stop[1]);
    // Set after the fork, so the limit holds for the server and not for the test's own
    // connections.
    setenv("IPC2_OBJECT_LIMIT", "3", 1);
    kiv::SetSink([](const kiv::Report&) {});
    auto service = FakeAccountService::Register();
    char byte;
    while (read(stop[0], &byte, 1) > 0) {
    }
    // Leaves without running the destructors and exit handlers that the child copied from the test
    // process.
    _exit(0);
  }
  close(stop[0]);

  {
    // This block ends the clients' connections before the server is told to stop.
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
      // The fake service calls each new session back four times, so four notifications prove that
      // the server could use the object.
      EXPECT_EQ(4u, callbacks.back()->Notifications().size()) << "within the quota each is served";
    }
    // The fourth object on this connection, against a limit of 3. It stays in the vector so that
    // the check below can show it received no callback.
    callbacks.push_back(std::make_shared<FakeClientSession>());
    try {
      greedy->addClientSession(callbacks.back());  // one object too many
    } catch (const zam::proglibs::ipc2::RemoteError&) {
      // the call fails as the server closes the connection
    }
    EXPECT_TRUE(callbacks.back()->Notifications().empty());
    EXPECT_EQ(nullptr, greedy->registerClient("greedy")) << "the greedy client's connection is gone";

    // Set and read back through the server, which shows that the session registered before the
    // breach still works in both directions.
    session->setAccountId("still here");
    EXPECT_EQ("still here", session->getAccountId()) << "the other client goes on";
    auto later = ConnectWithin(std::chrono::seconds(10));
    ASSERT_TRUE(later) << "and new clients are served";
    EXPECT_TRUE(later->registerClient("later"));
  }

  close(stop[1]);
  int status = 0;
  // The server has to be gone before its folder is removed. The status then tells a normal exit
  // from a crash.
  ASSERT_EQ(server, waitpid(server, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::filesystem::remove_all(folder);
}

}  // namespace
