#include "AccountingLog.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "LogText.h"
#include "StoreError.h"

namespace accounti_server {

using zam::iface::accountsettings::AccountingStruct;
using zam::iface::accountsettings::SubmitterInfo;

AccountingLog::AccountingLog(std::shared_ptr<ConfinedDirectory> directory, Clock clock)
    : directory_(std::move(directory)), clock_(std::move(clock)) {}

void AccountingLog::Append(const SubmitterInfo& submitter, const AccountingStruct& accounting) {
  std::chrono::system_clock::time_point now = clock_();
  std::string line = "time=" + accounti_examples::UtcTime(now) + " " +
                     accounti_examples::AccountingRecordText(submitter, accounting) + "\n";
  std::string name = "accounting-" + accounti_examples::UtcDate(now) + ".log";

  std::lock_guard<std::mutex> guard(lock_);
  FileDescriptor file = directory_->OpenRegularFile(name, ConfinedDirectory::Access::Append);
  // One write call for the line: with O_APPEND it lands whole at the end of the file.
  ssize_t written = file.Valid() ? ::write(file.Get(), line.data(), line.size()) : -1;
  if (written != static_cast<ssize_t>(line.size())) {
    int error = written < 0 ? errno : ENOSPC;
    throw StoreError("cannot append to the accounting log " + directory_->Path() + "/" + name + ": " +
                     std::strerror(error));
  }
}

zam::iface::accounti::DeleteResult AccountingLog::DeleteFiles(const ConfinedDirectory::Unlinker& unlinker) {
  std::lock_guard<std::mutex> guard(lock_);
  return directory_->RemoveRegularFiles(unlinker) ? zam::iface::accounti::DELETERESULT_NO_ERROR
                                                  : zam::iface::accounti::DELETERESULT_DELETE_ERROR;
}

}  // namespace accounti_server
