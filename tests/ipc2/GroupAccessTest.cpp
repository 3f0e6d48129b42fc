// A server that serves the other users of the machine by group (IPC2_ALLOWED_GROUP), with real
// users: the server and its clients are helper processes that drop to numeric user and group
// ids, which need no entry in the system's user tables. Only root can do that; elsewhere the
// tests are skipped.
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <ipc2/ipc2.h>

#include "PeerCall.h"
#include "PeerProcess.h"
#include "PeerStub.h"
#include "TransportEnvironment.h"

namespace ipc2 = zam::proglibs::ipc2;
using namespace transport_test;

namespace {

constexpr char kName[] = "GROUPTEST";
// The server's user and its own group; the group it serves; users and groups unrelated to it.
constexpr uid_t kServerUser = 61000;
constexpr gid_t kServerGroup = 61000;
constexpr gid_t kAllowed = 61100;
constexpr uid_t kMember = 61001;
constexpr uid_t kStranger = 61002;
constexpr uid_t kUnrelatedOwner = 61005;

std::string Text(unsigned int id) { return std::to_string(id); }

struct Status {
  bool found = false;
  uid_t uid = 0;
  gid_t gid = 0;
  unsigned int mode = 0;
};

Status StatusOf(const std::string& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return {};
  return {true, status.st_uid, status.st_gid, static_cast<unsigned int>(status.st_mode & 07777)};
}

// The test's runtime folder as an administrator prepares one for a system service (like
// /run/ipc2): made by root for the server's user, inside a folder everyone may enter and only
// root may write to. The server, as its own user, serves there with IPC2_ALLOWED_GROUP set.
class GroupAccess : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "running as other users needs root";
    ASSERT_EQ(0, ::chmod(environment.Base().c_str(), 0755));
    ASSERT_EQ(0, ::mkdir(environment.Folder().c_str(), 0700));
    ASSERT_EQ(0, ::chown(environment.Folder().c_str(), kServerUser, kServerGroup));
    environment.Set("IPC2_ALLOWED_GROUP", Text(kAllowed));
  }

  // Starts the server as its user, a member of the allowed group by a supplementary group.
  void StartServer(const std::string& groups = Text(kAllowed)) {
    server = std::make_unique<PeerProcess>(
        std::vector<std::string>{"serve-as", Text(kServerUser), Text(kServerGroup), groups, kName});
  }

  // The server's fatal reports so far, asked for by root (which it always serves).
  std::string ServerReports() {
    auto connection = std::make_shared<ipc2::Connector>()->ConnectImpl(kName, "", {"accounti"});
    if (!connection) return "no connection to the server";
    std::shared_ptr<ipc2::ByteStream> reply = PeerCall(0, PeerStub::kReports).Send(*connection);
    return reply ? PeerCall::ReadText(*reply) : "no reply from the server";
  }

  // Connects as uid with the primary group gid and the supplementary groups, through the
  // runtime folder or (address) straight to a socket; the helper's exit code (0 served, 3
  // refused), and in reason what it was told on a refusal.
  int ConnectAs(uid_t uid, gid_t gid, const std::string& groups, std::string& reason,
                const std::string& address = "-") {
    PeerProcess client({"connect-as", Text(uid), Text(gid), address, kName, groups});
    lastClient = client.Pid();
    int code = client.Wait();
    reason = code == 3 ? client.ReadLine() : std::string();
    return code;
  }

  TransportEnvironment environment;
  std::unique_ptr<PeerProcess> server;
  pid_t lastClient = 0;
};

TEST_F(GroupAccess, FolderAndSocketBelongToTheServersUserAndOpenOnlyToTheGroup) {
  StartServer();
  ASSERT_TRUE(server->WaitForLine("ready"));
  Status folder = StatusOf(environment.Folder());
  EXPECT_EQ(kServerUser, folder.uid);
  EXPECT_EQ(kAllowed, folder.gid);
  EXPECT_EQ(0710u, folder.mode) << "the group may reach the socket, and do nothing else there";
  Status socket = StatusOf(environment.SocketOf(kName));
  EXPECT_EQ(kServerUser, socket.uid);
  EXPECT_EQ(kAllowed, socket.gid);
  EXPECT_EQ(0660u, socket.mode);
}

// Who gets in, and who stops whom: the folder keeps users outside the group away from the
// socket; where its rights are opened by hand (a careless administrator), the peer check at
// accept still refuses them, with the server's report.
TEST_F(GroupAccess, TheServersUserRootAndMembersOfTheGroupAreServedAndNobodyElse) {
  struct Client {
    const char* label;
    uid_t uid;
    gid_t gid;
    const char* groups;   // supplementary
    bool openedByHand;    // the folder 0711, the socket 0666
    bool direct;          // to the socket's path, past the client's own folder check
    int exitCode;         // 0 served, 3 refused
    std::string refusal;  // part of what the client is told
  };
  const Client kClients[] = {
      {"a member by its primary group", kMember, kAllowed, "-", false, false, 0, ""},
      {"a member by a supplementary group", kMember, kMember, "61200,61100", false, false, 0, ""},
      {"the server's own user, outside the group", kServerUser, kServerGroup, "-", false, false, 0, ""},
      {"root", 0, 0, "-", false, false, 0, ""},
      {"a stranger, kept out by its own folder check", kStranger, kStranger, "61200", false, false, 3,
       "cannot be examined: Permission denied"},
      {"a stranger, kept out by the folder's rights", kStranger, kStranger, "61200", false, true, 3,
       "Cannot connect to the server GROUPTEST at " + environment.SocketOf(kName) + ": Permission denied"},
      {"a stranger through opened rights", kStranger, kStranger, "61200", true, false, 3,
       "refused the connection: user 61002 may not connect to this server"},
      {"a stranger in the server's own group", kStranger, kServerGroup, "61200", true, true, 3,
       "refused the connection: user 61002 may not connect to this server"},
  };
  StartServer();
  ASSERT_TRUE(server->WaitForLine("ready"));
  std::string expectedReports;
  for (const Client& c : kClients) {
    ASSERT_EQ(0, ::chmod(environment.Folder().c_str(), c.openedByHand ? 0711 : 0710));
    ASSERT_EQ(0, ::chmod(environment.SocketOf(kName).c_str(), c.openedByHand ? 0666 : 0660));
    std::string reason;
    const std::string address = c.direct ? environment.SocketOf(kName) : "-";
    EXPECT_EQ(c.exitCode, ConnectAs(c.uid, c.gid, c.groups, reason, address)) << c.label;
    EXPECT_THAT(reason, ::testing::HasSubstr(c.refusal)) << c.label;
    if (c.openedByHand) {
      expectedReports += "The server " + std::string(kName) + " refused a connection from user " + Text(c.uid) +
                         ", group " + Text(c.gid) + ", process " + std::to_string(lastClient) + ": only user " +
                         Text(kServerUser) + ", root and the group " + Text(kAllowed) + " may connect\n";
    }
    EXPECT_EQ(expectedReports, ServerReports()) << c.label;
  }
}

// The server's user must be able to give its folder and socket to the group: when it is not a
// member, the server says why and does not register.
TEST_F(GroupAccess, AServerOutsideTheGroupIsNotRegistered) {
  struct Case {
    const char* label;
    gid_t folderGroup;  // as the administrator left it
    std::string problem;
  };
  const std::string folder = environment.Folder();
  const Case kCases[] = {
      {"the folder not yet the group's", kServerGroup,
       "unregistered: The runtime folder " + folder + " is refused (it cannot be given to the group 61100: "
       "Operation not permitted (the server's user must be root or a member of that group)); the server " +
           kName + " is not registered"},
      {"the folder already the group's", kAllowed,
       "unregistered: The server " + std::string(kName) + " is not registered: its socket " +
           environment.SocketOf(kName) + " cannot be given to the group 61100: Operation not permitted "
           "(the server's user must be root or a member of that group)"},
  };
  for (const Case& c : kCases) {
    ASSERT_EQ(0, ::chown(folder.c_str(), kServerUser, c.folderGroup));
    StartServer("61200");
    EXPECT_EQ(c.problem, server->ReadLine()) << c.label;
    EXPECT_EQ(3, server->Wait()) << c.label;
    EXPECT_FALSE(StatusOf(environment.SocketOf(kName)).found) << c.label << ": no socket is left behind";
  }
}

// What a member's client makes of the folder it is told to use, the server listening in it.
TEST_F(GroupAccess, AClientRefusesAFolderThatAnyoneButItsOwnerCouldHaveChanged) {
  struct Case {
    const char* label;
    std::function<void(const std::string&)> change;  // of the folder, by root
    const char* refusal;  // part of what the client is told; empty: served
  };
  const std::string folder = environment.Folder();
  const std::string socket = environment.SocketOf(kName);
  const Case kCases[] = {
      {"as the server left it", [](const std::string&) {}, ""},
      {"owned by root", [](const std::string& p) { ASSERT_EQ(0, ::chown(p.c_str(), 0, kAllowed)); }, ""},
      {"writable by its group", [](const std::string& p) { ASSERT_EQ(0, ::chmod(p.c_str(), 0730)); },
       "it has mode 0730; nobody but its owner may write to it"},
      {"writable by everyone, sticky", [](const std::string& p) { ASSERT_EQ(0, ::chmod(p.c_str(), 01713)); },
       "it has mode 1713; nobody but its owner may write to it"},
      {"owned by an unrelated user",
       [](const std::string& p) { ASSERT_EQ(0, ::chown(p.c_str(), kUnrelatedOwner, kAllowed)); },
       "it belongs to user 61005, who does not own the socket"},
  };
  StartServer();
  ASSERT_TRUE(server->WaitForLine("ready"));
  for (const Case& c : kCases) {
    ASSERT_EQ(0, ::chown(folder.c_str(), kServerUser, kAllowed));
    ASSERT_EQ(0, ::chmod(folder.c_str(), 0710));
    c.change(folder);
    std::string reason;
    int code = ConnectAs(kMember, kAllowed, "-", reason);
    if (*c.refusal == '\0') {
      EXPECT_EQ(0, code) << c.label << ": " << reason;
    } else {
      EXPECT_EQ(3, code) << c.label;
      EXPECT_EQ("refused: The runtime folder " + folder + " is refused (" + c.refusal +
                    (std::string(c.refusal).find("socket") != std::string::npos ? " " + socket : "") +
                    "); no connection to the server " + kName,
                reason)
          << c.label;
    }
  }
  // A symbolic link in the folder's place, pointing at the right folder, is refused too.
  ASSERT_EQ(0, ::chown(folder.c_str(), kServerUser, kAllowed));
  ASSERT_EQ(0, ::chmod(folder.c_str(), 0710));
  const std::string link = environment.Base() + "/link";
  ASSERT_EQ(0, ::symlink(folder.c_str(), link.c_str()));
  environment.Set("IPC2_RUNTIME_DIR", link);
  std::string reason;
  EXPECT_EQ(3, ConnectAs(kMember, kAllowed, "-", reason));
  EXPECT_EQ("refused: The runtime folder " + link + " is refused (it is not a folder); no connection to the server " +
                kName,
            reason);
}

}  // namespace
