#ifndef ACCOUNTI_EXAMPLES_ACCOUNTINGLOG_H
#define ACCOUNTI_EXAMPLES_ACCOUNTINGLOG_H

#include <accounti/DeleteResult.h>
#include <accountsettings/AccountingStruct.h>
#include <accountsettings/SubmitterInfo.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "ConfinedDirectory.h"

namespace accounti_server {

// AccountingLog: the accounting log directory. Each record is one line appended to the file of
// its UTC day, "accounting-YYYY-MM-DD.log": "time=2024-05-01T09:30:00.123Z " and then the
// record in the form of AccountingRecordText (LogText.h). A record goes in whole or not at
// all: what a failed write left (a full disk) is cut off again, and a file that ends inside a
// line all the same (a crash mid-write) gets the next record on a line of its own.
// Only files named in that form are the log's: a deletion leaves every other file of the
// directory alone, so that a --log-dir that names a folder holding other files costs none.
// Threads: any number at once; a lock keeps records whole and away from a deletion under way.
class AccountingLog {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  explicit AccountingLog(std::shared_ptr<ConfinedDirectory> directory, Clock clock = std::chrono::system_clock::now,
                         WriteFunction write = WriteFunction());

  // True for the names of the files the log writes, "accounting-YYYY-MM-DD.log" (digits).
  static bool IsLogFileName(const std::string& name);

  // The directory's absolute path.
  const std::string& Path() const { return directory_->Path(); }
  ConfinedDirectory::Identity Id() const { return directory_->Id(); }

  // Throws StoreError when the record cannot be written whole; the file is as it was then.
  // verifiedUser, when not empty, is the user whose process sent the record, as the runtime
  // says (not as the record claims): "verified_user=..." comes before the record's fields.
  void Append(const zam::iface::accountsettings::SubmitterInfo& submitter,
              const zam::iface::accountsettings::AccountingStruct& accounting,
              const std::string& verifiedUser = std::string());
  // Removes the log's files (IsLogFileName) of the directory and nothing else (ConfinedDirectory
  // says what stays); DELETERESULT_DELETE_ERROR when one of them could not be removed.
  zam::iface::accounti::DeleteResult DeleteFiles(const ConfinedDirectory::Unlinker& unlinker = {});

 private:
  std::shared_ptr<ConfinedDirectory> directory_;
  Clock clock_;
  WriteFunction write_;
  std::mutex lock_;
};

}  // namespace accounti_server

#endif  // ACCOUNTI_EXAMPLES_ACCOUNTINGLOG_H
