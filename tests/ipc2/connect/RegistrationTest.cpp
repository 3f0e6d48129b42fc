// Registration: a server that could not be registered learns it from the runtime
// (Connector::RegistrationProblem), and the example server exits at once with the reason
// instead of running on where nobody can reach it.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <ipc2/ipc2.h>

#include "PeerProcess.h"
#include "RecordingConnector.h"
#include "ReportCapture.h"
#include "TransportEnvironment.h"

namespace ipc2 = zam::proglibs::ipc2;
using namespace transport_test;
using testing_support::ReportCapture;

namespace {

constexpr char kName[] = "REGISTERTEST";

struct Refusal {
  const char* label;
  // Makes the registration fail; false: the case cannot be set up here (skipped).
  bool (*arrange)(TransportEnvironment& environment, std::unique_ptr<PeerProcess>& other);
  const char* problem;  // part of RegistrationProblem and of the report
};

const Refusal kRefusals[] = {
    {"the name is served by another process",
     [](TransportEnvironment&, std::unique_ptr<PeerProcess>& other) {
       other = std::make_unique<PeerProcess>(std::vector<std::string>{"serve", kName});
       return other->WaitForLine("ready");
     },
     "A server is already listening under the name REGISTERTEST"},
    {"a runtime folder others may enter",
     [](TransportEnvironment& environment, std::unique_ptr<PeerProcess>&) {
       return ::mkdir(environment.Folder().c_str(), 0755) == 0 && ::chmod(environment.Folder().c_str(), 0755) == 0;
     },
     "is refused (it has mode 0755"},
    {"a runtime folder of another user",
     [](TransportEnvironment& environment, std::unique_ptr<PeerProcess>&) {
       return ::geteuid() == 0 && ::mkdir(environment.Folder().c_str(), 0700) == 0 &&
              ::chown(environment.Folder().c_str(), 65534, 65534) == 0;
     },
     "is refused (it belongs to user 65534"},
    {"a socket path too long for an address",
     [](TransportEnvironment& environment, std::unique_ptr<PeerProcess>&) {
       environment.Set("IPC2_RUNTIME_DIR", environment.Base() + "/" + std::string(100, 'x'));
       return true;
     },
     "is too long for a socket address"},
};

TEST(Registration, AFailedRegistrationTellsTheRegisteringProcessWhy) {
  for (const Refusal& c : kRefusals) {
    TransportEnvironment environment;
    ReportCapture reports;
    std::unique_ptr<PeerProcess> other;
    if (!c.arrange(environment, other)) {
      std::printf("skipped: %s (cannot be set up by this user)\n", c.label);
      continue;
    }
    TestServer server;
    server->Register(kName);
    EXPECT_THAT(ipc2::Connector::RegistrationProblem(kName), ::testing::HasSubstr(c.problem)) << c.label;
    EXPECT_THAT(reports.FatalMessages(), ::testing::ElementsAre(::testing::HasSubstr(c.problem))) << c.label;
  }
}

TEST(Registration, AWorkingRegistrationHasNoProblemUntilItEnds) {
  // A name of its own: the failures of the test above stay with their name until it registers.
  constexpr char kName[] = "REGISTERTEST2";
  TransportEnvironment environment;
  EXPECT_EQ("not registered", ipc2::Connector::RegistrationProblem(kName));
  {
    TestServer server;
    server->Register(kName);
    EXPECT_EQ("", ipc2::Connector::RegistrationProblem(kName));
    EXPECT_TRUE(std::make_shared<ipc2::Connector>()->ConnectImpl(kName, environment.SocketOf(kName), {"accounti"}))
        << "it is reachable";
    server->UnregisterServerImpl();
    EXPECT_EQ("not registered", ipc2::Connector::RegistrationProblem(kName));
    server->Register(kName);
    EXPECT_EQ("", ipc2::Connector::RegistrationProblem(kName)) << "registered again";
  }
  EXPECT_EQ("not registered", ipc2::Connector::RegistrationProblem(kName)) << "its connector is gone";
}

// What accounti-server prints and how it exits, run with the current environment; a server
// that wrongly serves on is stopped by the timeout and fails the exit check.
struct ServerRun {
  int status = -1;
  std::string output;
};

ServerRun RunServer(const std::string& dataDirectory) {
  std::string command = "timeout -s KILL 30 " ACCOUNTI_SERVER " --quiet --data-dir " + dataDirectory + " 2>&1";
  ServerRun run;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[4096];
  for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) run.output.append(buffer, got);
  int status = ::pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

TEST(Registration, TheExampleServerThatCannotRegisterExitsAtOnceWithTheReason) {
  struct Case {
    const char* label;
    bool secondServer;  // else the runtime folder has mode 0755
    const char* reason;
  };
  const Case kCases[] = {
      {"a second server on the same runtime folder", true, "A server is already listening under the name ACCOUNTI"},
      {"a runtime folder others may enter", false, "it has mode 0755"},
  };
  for (const Case& c : kCases) {
    TransportEnvironment environment;
    std::unique_ptr<PeerProcess> first;
    if (c.secondServer) {
      first = std::make_unique<PeerProcess>(std::vector<std::string>{"serve", "ACCOUNTI"});
      ASSERT_TRUE(first->WaitForLine("ready")) << c.label;
    } else {
      ASSERT_EQ(0, ::mkdir(environment.Folder().c_str(), 0755));
      ASSERT_EQ(0, ::chmod(environment.Folder().c_str(), 0755));
    }
    ServerRun run = RunServer(environment.Base() + "/data");
    EXPECT_EQ(1, run.status) << c.label << ": " << run.output;
    EXPECT_THAT(run.output, ::testing::HasSubstr("accounti-server: cannot start: the service is not registered: "))
        << c.label;
    EXPECT_THAT(run.output, ::testing::HasSubstr(c.reason)) << c.label;
    EXPECT_THAT(run.output, ::testing::Not(::testing::HasSubstr("serving"))) << c.label;
  }
}

}  // namespace
