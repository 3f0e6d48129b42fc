// The accounting log directory: records appended one line each, and the deletion that takes
// the regular files of the directory and nothing else.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>

#include "AccountingLog.h"
#include "ExampleHelpers.h"
#include "StoreError.h"
#include "TempDirectory.h"

using accounti_server::AccountingLog;
using accounti_server::ConfinedDirectory;
using accounti_server::StoreError;
using examples_testing::TempDirectory;
using namespace zam::iface::accounti;
using zam::iface::accountsettings::AccountingStruct;
using zam::iface::accountsettings::SubmitterInfo;

namespace {

// 2024-05-01T09:30:00.250Z
const std::chrono::system_clock::time_point kMay1 =
    std::chrono::system_clock::time_point(std::chrono::seconds(1714555800)) + std::chrono::milliseconds(250);

struct AccountingLogFixture : ::testing::Test {
  AccountingLogFixture() {
    temp.Write("outside/target", "keep me");
    log = std::make_unique<AccountingLog>(ConfinedDirectory::Open(temp / "logs"), [this] { return now; });
  }

  TempDirectory temp;
  std::chrono::system_clock::time_point now = kMay1;
  std::unique_ptr<AccountingLog> log;
};

TEST_F(AccountingLogFixture, EachRecordIsOneLineInTheFileOfItsDay) {
  log->Append(SubmitterInfo{"alice", "pc1", "editor", 42}, AccountingStruct{"acc-1", "report", 3, 1, 52100});
  log->Append(SubmitterInfo{"bob", "pc2", "viewer", -1}, AccountingStruct{"acc-2", "", 0, 0, -(1ll << 40)});
  EXPECT_EQ(
      "time=2024-05-01T09:30:00.250Z user=\"alice\" host=\"pc1\" application=\"editor\" pid=42 account=\"acc-1\" "
      "document=\"report\" pages=3 copies=1 bytes=52100\n"
      "time=2024-05-01T09:30:00.250Z user=\"bob\" host=\"pc2\" application=\"viewer\" pid=-1 account=\"acc-2\" "
      "document=\"\" pages=0 copies=0 bytes=-1099511627776\n",
      temp.Read("logs/accounting-2024-05-01.log"));

  now += std::chrono::hours(15);
  log->Append(SubmitterInfo{}, AccountingStruct{});
  EXPECT_TRUE(temp.Exists("logs/accounting-2024-05-02.log")) << "a new UTC day starts a new file";
}

TEST_F(AccountingLogFixture, TextsThatCouldBreakTheLineAreEscaped) {
  log->Append(SubmitterInfo{"a\nb", "q\"uote", std::string("z\0\x1b[2J", 6), 1},
              AccountingStruct{"back\\slash", "t\tab", 1, 1, 1});
  EXPECT_EQ(
      "time=2024-05-01T09:30:00.250Z user=\"a\\nb\" host=\"q\\\"uote\" application=\"z\\x00\\x1b[2J\" pid=1 "
      "account=\"back\\\\slash\" document=\"t\\tab\" pages=1 copies=1 bytes=1\n",
      temp.Read("logs/accounting-2024-05-01.log"));
}

TEST_F(AccountingLogFixture, ASymbolicLinkInPlaceOfTheDayFileIsNotWrittenThrough) {
  ASSERT_EQ(0, ::symlink((temp / "outside/target").c_str(), (temp / "logs/accounting-2024-05-01.log").c_str()));
  EXPECT_THROW(log->Append(SubmitterInfo{}, AccountingStruct{}), StoreError);
  EXPECT_EQ("keep me", temp.Read("outside/target"));
}

TEST_F(AccountingLogFixture, DeletionTakesOnlyTheRegularFilesOfTheDirectory) {
  log->Append(SubmitterInfo{}, AccountingStruct{});
  temp.Write("logs/other.txt", "x");
  temp.Write("logs/.hidden", "x");
  temp.Write("logs/sub/inner.log", "inner");
  ASSERT_EQ(0, ::symlink((temp / "outside/target").c_str(), (temp / "logs/link").c_str()));
  ASSERT_EQ(0, ::symlink((temp / "outside").c_str(), (temp / "logs/dirlink").c_str()));

  EXPECT_EQ(DELETERESULT_NO_ERROR, log->DeleteFiles());

  EXPECT_FALSE(temp.Exists("logs/accounting-2024-05-01.log"));
  EXPECT_FALSE(temp.Exists("logs/other.txt"));
  EXPECT_FALSE(temp.Exists("logs/.hidden"));
  EXPECT_EQ("inner", temp.Read("logs/sub/inner.log")) << "no recursion";
  EXPECT_TRUE(temp.Exists("logs/link")) << "a symbolic link is no regular file";
  EXPECT_TRUE(temp.Exists("logs/dirlink"));
  EXPECT_EQ("keep me", temp.Read("outside/target")) << "no link followed";
  EXPECT_EQ(DELETERESULT_NO_ERROR, log->DeleteFiles()) << "nothing left to delete is no error";
}

TEST_F(AccountingLogFixture, AFileThatCannotBeRemovedIsADeleteErrorAndTheOthersStillGo) {
  temp.Write("logs/a.log", "a");
  temp.Write("logs/stuck.log", "s");
  temp.Write("logs/z.log", "z");
  auto failForStuck = [](int directory, const char* name) {
    if (std::strcmp(name, "stuck.log") == 0) {
      errno = EPERM;
      return -1;
    }
    return ::unlinkat(directory, name, 0);
  };
  EXPECT_EQ(DELETERESULT_DELETE_ERROR, log->DeleteFiles(failForStuck));
  EXPECT_FALSE(temp.Exists("logs/a.log"));
  EXPECT_FALSE(temp.Exists("logs/z.log"));
  EXPECT_TRUE(temp.Exists("logs/stuck.log"));
}

TEST_F(AccountingLogFixture, RecordsGoOnAfterADeletion) {
  log->Append(SubmitterInfo{}, AccountingStruct{});
  ASSERT_EQ(DELETERESULT_NO_ERROR, log->DeleteFiles());
  log->Append(SubmitterInfo{"u", "h", "a", 1}, AccountingStruct{});
  EXPECT_NE(std::string::npos, temp.Read("logs/accounting-2024-05-01.log").find("user=\"u\""));
}

TEST_F(AccountingLogFixture, PathIsTheAbsoluteDirectoryWithLinksResolved) {
  EXPECT_EQ(examples_testing::Resolved(temp / "logs"), log->Path());
  EXPECT_EQ('/', log->Path()[0]);
}

}  // namespace
