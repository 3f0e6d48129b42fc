// accounti-server's command line and life: its options, its failures at start, serving until
// told to stop.
#include <accounti/accounti.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Eventually.h"
#include "ExampleHelpers.h"
#include "ReportCapture.h"
#include "ServerOptions.h"
#include "ServerProgram.h"
#include "ShutdownSignal.h"
#include "TempDirectory.h"
#include "TransportEnvironment.h"

using accounti_server::RunServer;
using examples_testing::Contains;
using examples_testing::Eventually;
using examples_testing::Outcome;
using examples_testing::RunProgram;
using examples_testing::TempDirectory;
using testing_support::ReportCapture;
using namespace accounti_server;
using namespace zam::iface::accounti;

namespace {

// Runs RunServer through RunProgram and hands back its exit code and what it wrote to out and err.
// The arguments are taken by value and moved on, so a caller's own vector stays readable
// afterwards. The call blocks while the server serves, so a test that wants to talk to a serving
// server has to run it on another thread.
Outcome Serve(std::vector<std::string> args, const accounti_examples::ShutdownSignal& stop) {
  return RunProgram("accounti-server", std::move(args), RunServer, stop);
}

// Asks without leaving the module's "no server" reports on stderr. The report sink is the
// process's: while a server runs on another thread of this process (which holds its start's
// reports and then restores the sink it found), the test keeps one capture for the whole run
// and asks with quiet false, so that the server never restores a capture that has gone.
std::shared_ptr<IAccountService> Connect(bool quiet = true) {
  std::optional<ReportCapture> capture;
  if (quiet) capture.emplace();
  return IAccountService::Connect();
}

TEST(ServerProgram, HelpNamesEveryOptionAndExitsZero) {
  // Nothing requests this stop, so both runs can only return because the options end the program
  // before it would wait for one.
  accounti_examples::ShutdownSignal stop;
  Outcome outcome = Serve({"--help"}, stop);
  EXPECT_EQ(kServerStopped, outcome.code);
  for (const char* option : {"--data-dir", "--log-dir", "--account", "--quiet", "--version"}) {
    EXPECT_TRUE(Contains(outcome.out, option)) << option;
  }
  EXPECT_TRUE(Contains(outcome.out, DefaultDataDirectory())) << "the default is documented";
  EXPECT_EQ(kServerStopped, Serve({"--version"}, stop).code);
}

TEST(ServerProgram, HelpShowsWhatEachOptionTakesInPlainWords) {
  accounti_examples::ShutdownSignal stop;
  Outcome outcome = Serve({"--help"}, stop);
  EXPECT_TRUE(Contains(outcome.out, "--submitter-check off|log|refuse\n")) << outcome.out;
  EXPECT_TRUE(Contains(outcome.out, "--data-dir DIR=")) << outcome.out;
  EXPECT_TRUE(Contains(outcome.out, "--log-dir DIR ")) << outcome.out;
  // The parser's own names for its checks and conversions.
  for (const char* internal : {"ENUM", "->", "{", "TEXT"}) {
    EXPECT_FALSE(Contains(outcome.out, internal)) << internal << "\n" << outcome.out;
  }
}

TEST(ServerProgram, BadArgumentsAreUsageErrors) {
  accounti_examples::ShutdownSignal stop;
  // In turn: an unknown option, an --account value without "=", an option whose value is missing,
  // and an argument that is no option. No list is empty, so args[0] can name the failing case.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"--bogus"}, {"--account", "no-equals"}, {"--data-dir"}, {"extra"}}) {
    Outcome outcome = Serve(args, stop);
    EXPECT_EQ(kServerUsage, outcome.code) << args[0];
    EXPECT_FALSE(outcome.err.empty()) << args[0];
  }
}

TEST(ServerProgram, ADataDirectoryThatCannotBeMadeIsAStartFailure) {
  TempDirectory temp;
  // A regular file stands where a parent directory is needed, so making file/data fails whatever
  // the permissions of the user running the test.
  temp.Write("file", "");
  accounti_examples::ShutdownSignal stop;
  Outcome outcome = Serve({"--data-dir", temp / "file/data"}, stop);
  EXPECT_EQ(kServerStartFailed, outcome.code);
  EXPECT_TRUE(Contains(outcome.err, "accounti-server: cannot start: cannot create directory " + temp / "file/data"))
      << outcome.err;
  EXPECT_FALSE(Connect()) << "nothing was registered";
}

TEST(ServerProgram, AnAccountThatIsNoAccountIdIsAStartFailure) {
  TempDirectory temp;
  accounti_examples::ShutdownSignal stop;
  // The value has its "=", so unlike "no-equals" above it passes as a command line. The id before
  // it, "two words", is refused only at start, hence the different exit code.
  Outcome outcome = Serve({"--data-dir", temp / "data", "--account", "two words=Name"}, stop);
  EXPECT_EQ(kServerStartFailed, outcome.code);
  EXPECT_TRUE(Contains(outcome.err, "not an account id")) << outcome.err;
}

TEST(ServerProgram, ALogDirectoryThatIsTheDataDirectoryIsAStartFailure) {
  TempDirectory temp;
  // Made beforehand because data/../data resolves only when data exists.
  temp.MakeDirectory("data");
  accounti_examples::ShutdownSignal stop;
  // The same directory by another path too: it is told by what it is, not by its name.
  for (const std::string& logs : {temp / "data", temp / "data/", temp / "data/../data"}) {
    Outcome outcome = Serve({"--data-dir", temp / "data", "--log-dir", logs}, stop);
    EXPECT_EQ(kServerStartFailed, outcome.code) << logs;
    EXPECT_TRUE(Contains(outcome.err, "the accounting log directory cannot be the data directory")) << outcome.err;
  }
  EXPECT_FALSE(Connect()) << "nothing was registered";
}

TEST(ServerProgram, ServesUntilStopIsRequestedThenUnregisters) {
  ReportCapture quiet;
  TempDirectory temp;
  accounti_examples::ShutdownSignal stop;
  Outcome outcome;
  std::thread server([&] {
    outcome = Serve({"--data-dir", temp / "data", "--log-dir", temp / "accounting", "--account", "acc-1=Alice"}, stop);
  });
  std::shared_ptr<IAccountService> client;
  ASSERT_TRUE(Eventually([&] { return (client = Connect(false)) != nullptr; }));
  auto session = client->registerClient("alice");
  EXPECT_EQ("Alice", session->getAccountName("acc-1"));
  EXPECT_TRUE(Contains(session->getAccountingLogDirectory(), "/accounting"));
  session.reset();
  client.reset();

  stop.Request();
  server.join();
  EXPECT_EQ(kServerStopped, outcome.code);
  EXPECT_EQ("", outcome.out);
  EXPECT_TRUE(Contains(outcome.err, "accounti-server: serving; data directory ")) << outcome.err;
  EXPECT_TRUE(Contains(outcome.err, "ServerSession[alice].getAccountName(acc-1) -> Alice\n"));
  EXPECT_TRUE(Contains(outcome.err, "accounti-server: stopped"));
  EXPECT_FALSE(Connect(false)) << "unregistered on the way out";
  EXPECT_TRUE(temp.Exists("data/accounti.db"));
}

TEST(ServerProgram, ListensInTheRuntimeDirOfItsOptionAndSaysWhere) {
  // Sockets on, with a runtime folder of the test's own in IPC2_RUNTIME_DIR, which the option
  // takes precedence over.
  transport_test::TransportEnvironment environment;
  TempDirectory temp;
  accounti_examples::ShutdownSignal stop;
  Outcome outcome;
  std::thread server([&] { outcome = Serve({"--data-dir", temp / "data", "--runtime-dir", temp / "run"}, stop); });
  EXPECT_TRUE(Eventually([&] { return temp.Exists("run/ACCOUNTI"); })) << "no socket in the option's folder";
  EXPECT_FALSE(examples_testing::Exists(environment.SocketOf("ACCOUNTI")));
  stop.Request();
  server.join();
  EXPECT_EQ(kServerStopped, outcome.code) << outcome.err;
  EXPECT_TRUE(Contains(outcome.err, "accounti-server: serving; data directory " + temp / "data" +
                                        ", accounting log directory " + temp / "data/logs" + ", socket " +
                                        temp / "run/ACCOUNTI\n"))
      << outcome.err;
  EXPECT_EQ(kServerUsage, Serve({"--runtime-dir", ""}, stop).code);
}

TEST(ServerProgram, QuietServesWithoutALine) {
  TempDirectory temp;
  accounti_examples::ShutdownSignal stop;
  stop.Request();  // stops as soon as it has started
  // With the stop already requested the call returns by itself, so no second thread is needed. No
  // --account is given either: a server without accounts still starts and stops normally.
  Outcome outcome = Serve({"--data-dir", temp / "data", "-q"}, stop);
  EXPECT_EQ(kServerStopped, outcome.code);
  EXPECT_EQ("", outcome.err);
}

}  // namespace
