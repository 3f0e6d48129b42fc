// The accounting log directory: records appended one line each and whole, and the deletion
// that takes the log's own files and nothing else.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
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

// The log reads its time through a callback on the member now, so a test moves the clock by
// assigning to it. The file outside the log directory serves as a link target that must stay
// unchanged.
struct AccountingLogFixture : ::testing::Test {
  AccountingLogFixture() {
    temp.Write("outside/target", "keep me");
    log = std::make_unique<AccountingLog>(ConfinedDirectory::Open(temp / "logs"), [this] { return now; });
  }

  TempDirectory temp;
  std::chrono::system_clock::time_point now = kMay1;
  // Declared last and so destroyed first, while the clock its callback reads and the directory
  // still exist.
  std::unique_ptr<AccountingLog> log;
};

TEST_F(AccountingLogFixture, EachRecordIsOneLineInTheFileOfItsDay) {
  log->Append(SubmitterInfo{"alice", "pc1", "editor", 42}, AccountingStruct{"acc-1", "report", 3, 1, 52100});
  // A negative pid and a byte count below the 32-bit range show that numbers are written signed
  // and unshortened: -(1 << 40) is -1099511627776.
  log->Append(SubmitterInfo{"bob", "pc2", "viewer", -1}, AccountingStruct{"acc-2", "", 0, 0, -(1ll << 40)});
  EXPECT_EQ(
      "time=2024-05-01T09:30:00.250Z user=\"alice\" host=\"pc1\" application=\"editor\" pid=42 account=\"acc-1\" "
      "document=\"report\" pages=3 copies=1 bytes=52100\n"
      "time=2024-05-01T09:30:00.250Z user=\"bob\" host=\"pc2\" application=\"viewer\" pid=-1 account=\"acc-2\" "
      "document=\"\" pages=0 copies=0 bytes=-1099511627776\n",
      temp.Read("logs/accounting-2024-05-01.log"));

  // 09:30 plus 15 hours is 00:30 UTC on May 2.
  now += std::chrono::hours(15);
  log->Append(SubmitterInfo{}, AccountingStruct{});
  EXPECT_TRUE(temp.Exists("logs/accounting-2024-05-02.log")) << "a new UTC day starts a new file";
}

TEST_F(AccountingLogFixture, TextsThatCouldBreakTheLineAreEscaped) {
  // The length of 6 is given because the text holds a zero byte, at which a plain literal would
  // end. An escaped line feed keeps a record on one line, and an escaped quote keeps a value from
  // ending its field early.
  log->Append(SubmitterInfo{"a\nb", "q\"uote", std::string("z\0\x1b[2J", 6), 1},
              AccountingStruct{"back\\slash", "t\tab", 1, 1, 1});
  EXPECT_EQ(
      "time=2024-05-01T09:30:00.250Z user=\"a\\nb\" host=\"q\\\"uote\" application=\"z\\x00\\x1b[2J\" pid=1 "
      "account=\"back\\\\slash\" document=\"t\\tab\" pages=1 copies=1 bytes=1\n",
      temp.Read("logs/accounting-2024-05-01.log"));
}

TEST_F(AccountingLogFixture, ASymbolicLinkInPlaceOfTheDayFileIsNotWrittenThrough) {
  // The target exists and can be written, so an ordinary open for appending would follow the link
  // and succeed.
  ASSERT_EQ(0, ::symlink((temp / "outside/target").c_str(), (temp / "logs/accounting-2024-05-01.log").c_str()));
  EXPECT_THROW(log->Append(SubmitterInfo{}, AccountingStruct{}), StoreError);
  EXPECT_EQ("keep me", temp.Read("outside/target"));
}

// The log directory may be a folder of the user's (--log-dir): a deletion takes the files the
// log writes and nothing else of it.
struct DeletedName {
  const char* name;
  // The expected answer both for the deletion and for IsLogFileName.
  bool removed;
};

// The names to keep mostly miss the pattern in one point each: something after or before it, too
// few digits, letters for digits, a capital, another extension, other separators. The file of 1999
// shows that the date need not be the clock's.
const DeletedName kDeletedNames[] = {
    {"accounting-2024-05-01.log", true},
    {"accounting-1999-12-31.log", true},
    {"other.txt", false},
    {".hidden", false},
    {"notes.log", false},
    {"accounting-2024-05-01.log.bak", false},
    {"accounting-2024-05-01.log~", false},
    {"saved-accounting-2024-05-01.log", false},
    {"accounting-2024-5-1.log", false},
    {"accounting-yyyy-mm-dd.log", false},
    {"Accounting-2024-05-01.log", false},
    {"accounting-2024-05-01.txt", false},
    {"accounting-2024_05_01.log", false},
};

TEST_F(AccountingLogFixture, DeletionTakesOnlyTheFilesTheLogWrites) {
  for (const DeletedName& c : kDeletedNames) temp.Write(std::string("logs/") + c.name, "mine");
  // The name fits the pattern, so only its place in a subdirectory keeps it.
  temp.Write("logs/sub/accounting-2024-05-01.log", "inner");
  // This name fits too, so only the file type can save the link.
  ASSERT_EQ(0, ::symlink((temp / "outside/target").c_str(), (temp / "logs/accounting-2024-05-03.log").c_str()));
  // Following this link would lead the deletion out of the log directory to the target file.
  ASSERT_EQ(0, ::symlink((temp / "outside").c_str(), (temp / "logs/dirlink").c_str()));

  EXPECT_EQ(DELETERESULT_NO_ERROR, log->DeleteFiles());

  for (const DeletedName& c : kDeletedNames) {
    EXPECT_EQ(!c.removed, temp.Exists(std::string("logs/") + c.name)) << c.name;
    // IsLogFileName judges the name alone; the type of the entry is checked apart from it, as the
    // link dated May 3 shows.
    EXPECT_EQ(c.removed, AccountingLog::IsLogFileName(c.name)) << c.name;
  }
  EXPECT_EQ("inner", temp.Read("logs/sub/accounting-2024-05-01.log")) << "no recursion";
  EXPECT_TRUE(temp.Exists("logs/accounting-2024-05-03.log")) << "a symbolic link is no regular file";
  EXPECT_TRUE(temp.Exists("logs/dirlink"));
  EXPECT_EQ("keep me", temp.Read("outside/target")) << "no link followed";
  EXPECT_EQ(DELETERESULT_NO_ERROR, log->DeleteFiles()) << "nothing left to delete is no error";
}

TEST_F(AccountingLogFixture, ALogFileThatCannotBeRemovedIsADeleteErrorAndTheOthersStillGo) {
  temp.Write("logs/accounting-2024-05-01.log", "a");
  // The file that will not go lies between the other two by name, so a deletion that stopped at it
  // would leave one behind if it went in that order.
  temp.Write("logs/accounting-2024-05-02.log", "s");
  temp.Write("logs/accounting-2024-05-03.log", "z");
  // Stands in for unlinkat and keeps its contract: 0 on success, or -1 with errno set. The other
  // files are really removed.
  auto failForStuck = [](int directory, const char* name) {
    if (std::strcmp(name, "accounting-2024-05-02.log") == 0) {
      errno = EPERM;
      return -1;
    }
    return ::unlinkat(directory, name, 0);
  };
  EXPECT_EQ(DELETERESULT_DELETE_ERROR, log->DeleteFiles(failForStuck));
  EXPECT_FALSE(temp.Exists("logs/accounting-2024-05-01.log"));
  EXPECT_FALSE(temp.Exists("logs/accounting-2024-05-03.log"));
  EXPECT_TRUE(temp.Exists("logs/accounting-2024-05-02.log"));
}

// Writers that fail part of the way, as a full disk does.
struct FailingWrite {
  const char* label;
  std::size_t taken;  // bytes written before the failure
  int error;          // 0: the failing write takes nothing and returns 0
};

// The counts are upper limits. 9999 is longer than the record, so the writer below stops one byte
// short of its end, at the line feed.
const FailingWrite kFailingWrites[] = {
    {"NothingWritten", 0, ENOSPC},
    {"OneByte", 1, ENOSPC},
    {"HalfTheRecord", 60, ENOSPC},
    {"AllButTheLineFeed", 9999, EDQUOT},
    {"AWriteThatTakesNothing", 30, 0},
};

TEST_F(AccountingLogFixture, ARecordThatCannotBeWrittenWholeLeavesNothingAndTheNextGoesInWhole) {
  const std::string first = "time=2024-05-01T09:30:00.250Z user=\"a\" host=\"\" application=\"\" pid=0 account=\"\" "
                            "document=\"\" pages=0 copies=0 bytes=0\n";
  for (const FailingWrite& c : kFailingWrites) {
    // A new directory for each case, so that the whole file can be compared without records of the
    // cases before.
    TempDirectory dir;
    bool failing = true;
    std::size_t left = c.taken;
    AccountingLog failingLog(
        ConfinedDirectory::Open(dir / "logs"), [this] { return now; },
        [&](int fd, const void* data, std::size_t size) -> ssize_t {
          if (!failing) return ::write(fd, data, size);
          // The record's last byte never goes: the write fails there at the latest.
          std::size_t now = std::min(left, size - 1);
          // Reached once the allowed bytes are used up, or when only the last byte is left. A
          // return of 0 sets no errno and makes no progress, so the log has to treat it as a
          // failure and not try forever.
          if (now == 0) {
            if (c.error == 0) return 0;
            errno = c.error;
            return -1;
          }
          // A short write: the log is told of fewer bytes than it gave and calls again with the
          // rest. With 60 allowed, the first call writes 60 and the second fails.
          left -= now;
          return ::write(fd, data, now);
        });
    // The first record goes in whole, so that there is earlier content which the failed one must
    // leave alone.
    failing = false;
    failingLog.Append(SubmitterInfo{"a", "", "", 0}, AccountingStruct{});
    failing = true;
    EXPECT_THROW(failingLog.Append(SubmitterInfo{"b", "", "", 0}, AccountingStruct{"x", "doc", 1, 1, 1}), StoreError)
        << c.label;
    // The bytes taken before the failure did reach the file through write, so equality means that
    // the log removed them again.
    EXPECT_EQ(first, dir.Read("logs/accounting-2024-05-01.log")) << c.label;
    failing = false;
    failingLog.Append(SubmitterInfo{"c", "", "", 0}, AccountingStruct{});
    std::string third = first;
    // The clock stands still, so the third record differs from the first only in the user; find
    // meets that field first.
    third.replace(third.find("\"a\""), 3, "\"c\"");
    EXPECT_EQ(first + third, dir.Read("logs/accounting-2024-05-01.log")) << c.label;
  }
}

TEST_F(AccountingLogFixture, AFileThatEndsInsideALineGetsTheNextRecordOnALineOfItsOwn) {
  // The file ends without a line feed, as after a write that was cut off.
  temp.Write("logs/accounting-2024-05-01.log", "time=2024-05-01T09:00:00.000Z user=\"cut");
  log->Append(SubmitterInfo{"u", "", "", 0}, AccountingStruct{});
  std::string content = temp.Read("logs/accounting-2024-05-01.log");
  // Found at position 0: the cut line stays as it was, and a line feed is put between it and the
  // new record.
  EXPECT_EQ(0u, content.find("time=2024-05-01T09:00:00.000Z user=\"cut\ntime=2024-05-01T09:30:00.250Z user=\"u\""))
      << content;
}

TEST_F(AccountingLogFixture, RecordsGoOnAfterADeletion) {
  log->Append(SubmitterInfo{}, AccountingStruct{});
  ASSERT_EQ(DELETERESULT_NO_ERROR, log->DeleteFiles());
  // On POSIX a descriptor to a deleted file still takes writes that no name leads to. Reading the
  // file by its name shows that the record went into a new one.
  log->Append(SubmitterInfo{"u", "h", "a", 1}, AccountingStruct{});
  EXPECT_NE(std::string::npos, temp.Read("logs/accounting-2024-05-01.log").find("user=\"u\""));
}

TEST_F(AccountingLogFixture, PathIsTheAbsoluteDirectoryWithLinksResolved) {
  // The temporary directory may itself be reached through a link, so the expected path is resolved
  // before it is compared.
  EXPECT_EQ(examples_testing::Resolved(temp / "logs"), log->Path());
  EXPECT_EQ('/', log->Path()[0]);
}

}  // namespace
