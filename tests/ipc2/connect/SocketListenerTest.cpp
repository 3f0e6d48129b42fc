#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <regex>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <ipc2/ipc2.h>

#include "Descriptors.h"
#include "PeerProcess.h"
#include "ProcessFigures.h"
#include "PeerStub.h"
#include "RawClient.h"
#include "RecordingConnector.h"
#include "ReportCapture.h"
#include "TransportEnvironment.h"

namespace ipc2 = zam::proglibs::ipc2;
using namespace std::chrono_literals;
using namespace transport_test;
using testing_support::Descriptors;
using testing_support::ReportCapture;
using testing_support::SoftDescriptorLimit;

namespace {

constexpr char kName[] = "LISTENTEST";

std::string Own() { return std::to_string(::geteuid()); }

// A socket file that nobody listens on, as a server that died leaves it.
void LeaveStaleSocket(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address = UnixAddress(path);
  ASSERT_EQ(0, ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address));
  ::close(fd);
}

bool Exists(const std::string& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0;
}

class Listening : public ::testing::Test {
 protected:
  std::shared_ptr<ipc2::ConnectionHandler> Connect(const std::string& address = "") {
    return std::make_shared<ipc2::Connector>()->ConnectImpl(kName, address, {"accounti"});
  }
  int PidBehind(const std::shared_ptr<ipc2::ConnectionHandler>& connection) {
    std::shared_ptr<ipc2::ByteStream> reply = PeerCall(0, PeerStub::kPid).Send(*connection);
    return reply ? PeerCall::ReadInt(*reply) : -1;
  }

  TransportEnvironment environment;
  ReportCapture reports;
  TestServer server;
};

// A server is full at its descriptor limit first, and the system's default soft limit is a small
// part of the hard one: the first server of a process to listen raises it to the hard one and
// tells how many clients it can hold. Once per process: a later one leaves the limit as it is.
// The descriptor table has room for them from then on, so that it never grows (each time waiting
// for the kernel, which holds up whatever made a descriptor) under a client's connect.
TEST_F(Listening, TheFirstServerToListenRaisesTheDescriptorLimitOnceAndTellsWhatItHolds) {
  SoftDescriptorLimit lowered(256);
  ASSERT_EQ(256u, SoftDescriptorLimit::SoftNow()) << "the hard limit leaves no room to lower it";
  const rlim_t hard = lowered.Saved().rlim_max;
  ASSERT_NE(RLIM_INFINITY, hard);
  const int inUseBefore = Descriptors::Now().total;
  server->Register(kName);
  const int inUseAfter = Descriptors::Now().total;
  EXPECT_EQ(hard, SoftDescriptorLimit::SoftNow());
  // 65,536: the most a server makes room for at once.
  EXPECT_GE(static_cast<rlim_t>(Descriptors::TableSize()), std::min<rlim_t>(hard, 65536));
  const std::vector<std::string> told = reports.WarningMessages();
  ASSERT_EQ(1u, told.size());
  const std::regex kTold(
      "The server LISTENTEST can hold about ([0-9,]+) clients: ([0-9,]+) descriptors at most, ([0-9,]+) in use, ([12]) "
      "per idle client");
  std::smatch parts;
  ASSERT_TRUE(std::regex_match(told[0], parts, kTold)) << told[0];
  auto number = [](std::string text) {
    text.erase(std::remove(text.begin(), text.end(), ','), text.end());
    return std::stoull(text);
  };
  const unsigned long long most = number(parts[2]);
  const unsigned long long inUse = number(parts[3]);
  EXPECT_EQ(hard, most);
  EXPECT_LE(static_cast<unsigned long long>(inUseBefore), inUse);
  EXPECT_GE(static_cast<unsigned long long>(inUseAfter), inUse);
  // Lanes in shared memory (the default) carry a lone caller's calls on the first; on their
  // sockets a client's calls open a lane of their own.
  const char* shm = std::getenv("IPC2_SHM");
  const unsigned long long each = shm != nullptr && std::string(shm) == "off" ? 2 : 1;
  EXPECT_EQ(each, number(parts[4]));
  EXPECT_EQ((most - inUse) / each, number(parts[1]));

  ASSERT_TRUE(lowered.Set(256));
  TestServer second;
  second->Register("LISTENTEST2");
  EXPECT_EQ(256u, SoftDescriptorLimit::SoftNow()) << "raised once per process";
  EXPECT_EQ(1u, reports.WarningMessages().size());
  EXPECT_THAT(reports.FatalMessages(), ::testing::IsEmpty());
}

TEST_F(Listening, FolderAndSocketGiveRightsOnlyToTheirOwner) {
  server->Register(kName);
  struct stat folder {};
  ASSERT_EQ(0, ::lstat(environment.Folder().c_str(), &folder));
  EXPECT_TRUE(S_ISDIR(folder.st_mode));
  EXPECT_EQ(0700u, folder.st_mode & 07777);
  EXPECT_EQ(::geteuid(), folder.st_uid);
  struct stat socket {};
  ASSERT_EQ(0, ::lstat(environment.SocketOf(kName).c_str(), &socket));
  EXPECT_TRUE(S_ISSOCK(socket.st_mode));
  EXPECT_EQ(0600u, socket.st_mode & 07777);
  EXPECT_THAT(reports.FatalMessages(), ::testing::IsEmpty());
}

// The server listens only in a folder that is its user's alone; a client refuses one that
// others may write to, and finds no server in a safe one where the server refused to listen.
TEST_F(Listening, UnsafeFoldersAreRefusedByServerAndClient) {
  struct Unsafe {
    const char* name;
    std::function<void(const std::string&)> make;
    std::string serverProblem;
    std::string clientProblem;  // empty: the client finds the folder safe, and no server in it
    bool needsRoot;
  };
  const Unsafe kUnsafe[] = {
      {"open to its group",
       [](const std::string& p) {
         ::mkdir(p.c_str(), 0700);
         ::chmod(p.c_str(), 0750);
       },
       "it has mode 0750; nobody but its owner may have rights on it", "", false},
      {"writable by its group",
       [](const std::string& p) {
         ::mkdir(p.c_str(), 0700);
         ::chmod(p.c_str(), 0770);
       },
       "it has mode 0770; nobody but its owner may have rights on it",
       "it has mode 0770; nobody but its owner may write to it", false},
      {"open to everyone",
       [](const std::string& p) {
         ::mkdir(p.c_str(), 0700);
         ::chmod(p.c_str(), 01777);
       },
       "it has mode 1777; nobody but its owner may have rights on it",
       "it has mode 1777; nobody but its owner may write to it", false},
      {"a symbolic link to a good folder",
       [this](const std::string& p) {
         std::string target = environment.Base() + "/target";
         ::mkdir(target.c_str(), 0700);
         ASSERT_EQ(0, ::symlink(target.c_str(), p.c_str()));
       },
       "it is not a folder", "it is not a folder", false},
      {"a file", [](const std::string& p) { ::close(::creat(p.c_str(), 0600)); }, "it is not a folder",
       "it is not a folder", false},
      {"another owner",
       [](const std::string& p) {
         ::mkdir(p.c_str(), 0700);
         ASSERT_EQ(0, ::chown(p.c_str(), 65534, 65534));
       },
       "it belongs to user 65534, not to user " + Own(), "", true},
  };
  int index = 0;
  for (const Unsafe& c : kUnsafe) {
    if (c.needsRoot && ::geteuid() != 0) continue;
    reports.Clear();
    std::string folder = environment.Base() + "/unsafe" + std::to_string(index++);
    c.make(folder);
    environment.Set("IPC2_RUNTIME_DIR", folder);
    server->Register(kName);
    EXPECT_EQ(nullptr, Connect()) << c.name << ": neither in process nor over the socket";
    std::vector<std::string> expected{"The runtime folder " + folder + " is refused (" + c.serverProblem +
                                      "); the server " + kName + " is not registered"};
    if (!c.clientProblem.empty()) {
      expected.push_back("The runtime folder " + folder + " is refused (" + c.clientProblem +
                         "); no connection to the server " + kName);
    }
    EXPECT_THAT(reports.FatalMessages(), ::testing::ElementsAreArray(expected)) << c.name;
    EXPECT_FALSE(Exists(folder + "/" + kName)) << c.name;
  }
}

TEST_F(Listening, DefaultFolderIsUnderXdgRuntimeDirElseInTmp) {
  const std::string name = std::string(kName) + std::to_string(::getpid());
  std::string xdg = environment.Base() + "/xdg";
  ASSERT_EQ(0, ::mkdir(xdg.c_str(), 0700));
  struct Default {
    const char* xdgRuntimeDir;  // null: unset
    std::string folder;
  };
  const Default kDefaults[] = {
      {xdg.c_str(), xdg + "/ipc2"},
      {nullptr, "/tmp/ipc2-" + Own()},
  };
  environment.Unset("IPC2_RUNTIME_DIR");
  for (const Default& c : kDefaults) {
    if (c.xdgRuntimeDir != nullptr) {
      environment.Set("XDG_RUNTIME_DIR", c.xdgRuntimeDir);
    } else {
      environment.Unset("XDG_RUNTIME_DIR");
    }
    server->RegisterServerImpl(name, false, PeerStub::kTypeName, nullptr,
                               [](unsigned int, std::shared_ptr<ipc2::ConnectionHandler>) { return nullptr; },
                               {"accounti"});
    EXPECT_TRUE(Exists(c.folder + "/" + name)) << c.folder;
    server->UnregisterServerImpl();
    EXPECT_FALSE(Exists(c.folder + "/" + name)) << c.folder << ": removed at the end";
    ::unlink((c.folder + "/." + name + ".lock").c_str());
  }
  EXPECT_THAT(reports.FatalMessages(), ::testing::IsEmpty());
}

TEST_F(Listening, StaleSocketIsReplaced) {
  ASSERT_EQ(0, ::mkdir(environment.Folder().c_str(), 0700));
  LeaveStaleSocket(environment.SocketOf(kName));
  server->Register(kName);
  auto connection = Connect(environment.SocketOf(kName));
  ASSERT_TRUE(connection);
  EXPECT_EQ(::getpid(), PidBehind(connection));
  EXPECT_THAT(reports.FatalMessages(), ::testing::IsEmpty());
}

TEST_F(Listening, LiveServerOfAnotherProcessIsNeverTakenOver) {
  PeerProcess other({"serve", kName});
  ASSERT_TRUE(other.WaitForLine("ready"));
  server->Register(kName);
  EXPECT_THAT(reports.FatalMessages(),
              ::testing::ElementsAre("A server is already listening under the name " + std::string(kName) + " (" +
                                     environment.SocketOf(kName) + "); this one is not registered"));
  // Not registered here either: a client of this process goes to the live one.
  auto connection = Connect();
  ASSERT_TRUE(connection);
  EXPECT_EQ(other.Pid(), PidBehind(connection));
  connection.reset();

  other.CloseInput();
  EXPECT_EQ(0, other.Wait());
  reports.Clear();
  server->Register(kName);
  connection = Connect(environment.SocketOf(kName));
  ASSERT_TRUE(connection);
  EXPECT_EQ(::getpid(), PidBehind(connection));
  EXPECT_THAT(reports.FatalMessages(), ::testing::IsEmpty());
}

// A server out of descriptors leaves the next client queued, whose socket then stays readable:
// it tries again now and then rather than spin on it, and takes clients again once descriptors
// are free.
TEST_F(Listening, AServerOutOfDescriptorsWaitsForThemWithoutSpinning) {
#if defined(__SANITIZE_ADDRESS__)
  // The undefined-behaviour checks look at an object's dynamic type through a pipe: out of
  // descriptors, they take every such object for a broken one and stop the server.
  GTEST_SKIP() << "the sanitizers' checks need descriptors of their own";
#endif
  PeerProcess other({"serve", kName}, {"PEER_DESCRIPTOR_LIMIT=64"});
  ASSERT_TRUE(other.WaitForLine("ready"));
  // Raw sockets that say nothing hold a descriptor of the server each, until its hello timeout.
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 80; ++i) held.push_back(std::make_unique<RawClient>(environment.SocketOf(kName)));
  // The queued ones wait; the server, past its report, is idle but for its tries.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const double before = testing_support::CpuSeconds(other.Pid());
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double spent = testing_support::CpuSeconds(other.Pid()) - before;
  ASSERT_GE(before, 0);
  EXPECT_LT(spent, 0.2) << "CPU seconds in a second out of descriptors";
  held.clear();
  auto connection = std::make_shared<ipc2::Connector>()->ConnectImpl(kName, environment.SocketOf(kName), {"accounti"});
  EXPECT_TRUE(connection) << "clients are taken again once descriptors are free";
  connection.reset();
  other.CloseInput();
  EXPECT_EQ(0, other.Wait());
}

TEST_F(Listening, UnregisterRemovesTheSocketAndKeepsOpenConnections) {
  server->Register(kName);
  auto open = Connect(environment.SocketOf(kName));
  ASSERT_TRUE(open);
  server->UnregisterServerImpl();
  EXPECT_FALSE(Exists(environment.SocketOf(kName)));
  EXPECT_EQ(nullptr, Connect(environment.SocketOf(kName)));
  EXPECT_EQ(::getpid(), PidBehind(open));
  EXPECT_THAT(reports.FatalMessages(), ::testing::IsEmpty());
}

TEST_F(Listening, NobodyListeningMeansNoConnectionAtOnceAndNoReport) {
  struct Nobody {
    const char* name;
    std::function<void()> make;
  };
  const Nobody kNobody[] = {
      {"no folder", [] {}},
      {"no socket", [this] { ::mkdir(environment.Folder().c_str(), 0700); }},
      {"a stale socket", [this] { LeaveStaleSocket(environment.SocketOf(kName)); }},
  };
  environment.Set("IPC2_TRANSPORT", "socket");
  for (const Nobody& c : kNobody) {
    c.make();
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(nullptr, Connect()) << c.name;
    EXPECT_EQ(nullptr, Connect(environment.SocketOf(kName))) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << c.name;
  }
  EXPECT_THAT(reports.FatalMessages(), ::testing::IsEmpty());
}

TEST_F(Listening, OnlyTheServersUserRootAndAnAllowedGroupGetIn) {
  if (::geteuid() != 0) GTEST_SKIP() << "connecting as another user needs root";
  struct Peer {
    uid_t uid;
    gid_t gid;
    const char* allowedGroup;  // null: none
    int exitCode;              // of the helper: 0 served, 3 refused
  };
  const Peer kPeers[] = {
      {65534, 65534, nullptr, 3},
      {65534, 12345, nullptr, 3},
      {65534, 12345, "12345", 0},
      {65534, 65534, "12345", 3},
      {0, 65534, nullptr, 0},
  };
  for (const Peer& c : kPeers) {
    reports.Clear();
    server->UnregisterServerImpl();
    ::chmod(environment.Folder().c_str(), 0700);
    if (c.allowedGroup != nullptr) {
      environment.Set("IPC2_ALLOWED_GROUP", c.allowedGroup);
    } else {
      environment.Unset("IPC2_ALLOWED_GROUP");
    }
    server->Register(kName);
    // Opened by hand, as a socket shared on purpose would be: the check must not rely on the
    // file's rights.
    for (const std::string& path : {environment.Base(), environment.Folder()}) ::chmod(path.c_str(), 0711);
    ::chmod(environment.SocketOf(kName).c_str(), 0666);
    PeerProcess peer({"connect-as", std::to_string(c.uid), std::to_string(c.gid), environment.SocketOf(kName), kName});
    EXPECT_EQ(c.exitCode, peer.Wait()) << "user " << c.uid << ", group " << c.gid;
    if (c.exitCode == 0) {
      EXPECT_THAT(reports.FatalMessages(), ::testing::IsEmpty());
    } else {
      std::string allowed = "user 0, root" + std::string(c.allowedGroup ? " and the group 12345" : "");
      EXPECT_THAT(reports.FatalMessages(),
                  ::testing::ElementsAre("The server " + std::string(kName) + " refused a connection from user " +
                                         std::to_string(c.uid) + ", group " + std::to_string(c.gid) + ", process " +
                                         std::to_string(peer.Pid()) + ": only " + allowed + " may connect"));
    }
  }
}

}  // namespace
