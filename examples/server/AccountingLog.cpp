#include "AccountingLog.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "LogText.h"
#include "StoreError.h"

namespace accounti_server {

using zam::iface::accountsettings::AccountingStruct;
using zam::iface::accountsettings::SubmitterInfo;

namespace {

// Whether the file ends inside a line: its last byte is not a line feed.
bool EndsInsideALine(int fd, off_t size) {
  char last = '\n';
  return size > 0 && ::pread(fd, &last, 1, size - 1) == 1 && last != '\n';
}

}  // namespace

AccountingLog::AccountingLog(std::shared_ptr<ConfinedDirectory> directory, Clock clock, WriteFunction write)
    : directory_(std::move(directory)), clock_(std::move(clock)), write_(std::move(write)) {}

bool AccountingLog::IsLogFileName(const std::string& name) {
  static constexpr char kForm[] = "accounting-0000-00-00.log";  // 0: a digit
  if (name.size() != sizeof kForm - 1) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    bool matches = kForm[i] == '0' ? name[i] >= '0' && name[i] <= '9' : name[i] == kForm[i];
    if (!matches) return false;
  }
  return true;
}

void AccountingLog::Append(const SubmitterInfo& submitter, const AccountingStruct& accounting,
                           const std::string& verifiedUser) {
  std::chrono::system_clock::time_point now = clock_();
  std::string verified = verifiedUser.empty() ? "" : "verified_user=" + accounti_examples::Shown(verifiedUser, 256) + " ";
  std::string line = "time=" + accounti_examples::UtcTime(now) + " " + verified +
                     accounti_examples::AccountingRecordText(submitter, accounting) + "\n";
  std::string name = "accounting-" + accounti_examples::UtcDate(now) + ".log";

  std::lock_guard<std::mutex> guard(lock_);
  auto fail = [&](int error, const char* aftermath) {
    throw StoreError("cannot append to the accounting log " + directory_->Path() + "/" + name + ": " +
                     std::strerror(error) + aftermath);
  };
  FileDescriptor file = directory_->OpenRegularFile(name, ConfinedDirectory::Access::Append);
  struct stat status {};
  if (!file.Valid() || ::fstat(file.Get(), &status) != 0) fail(errno, "");
  // The lock and the data directory's lock make this the file's only writer: its size now is
  // where the record starts, and where a failed write is cut back to.
  if (EndsInsideALine(file.Get(), status.st_size)) line.insert(0, "\n");
  if (!WriteAll(file.Get(), line.data(), line.size(), write_)) {
    int error = errno;
    // A cut that fails leaves part of a line, which the next record starts after.
    bool cut = ::ftruncate(file.Get(), status.st_size) == 0;
    fail(error, cut ? "; nothing of the record was kept" : "; part of the record is left");
  }
}

zam::iface::accounti::DeleteResult AccountingLog::DeleteFiles(const ConfinedDirectory::Unlinker& unlinker) {
  std::lock_guard<std::mutex> guard(lock_);
  return directory_->RemoveRegularFiles(IsLogFileName, unlinker) ? zam::iface::accounti::DELETERESULT_NO_ERROR
                                                                 : zam::iface::accounti::DELETERESULT_DELETE_ERROR;
}

}  // namespace accounti_server
