/*
 * Loads and saves one account id per file, under names that come from clients. Both directions
 * refuse reserved names before the directory is touched and apply IsAccountId to the content, so a
 * file that Save wrote passes Load again. Path confinement and the replacing of a file are left to
 * ConfinedDirectory.
 */
#include "AccountIdFiles.h"

#include <unistd.h>

#include <cerrno>

#include "AccountIds.h"
#include "AccountingLog.h"

namespace accounti_server {

using zam::iface::accounti::Result;

namespace {

// Read no further than this: a file of any size must not be taken in whole.
constexpr std::size_t kMaxFileSize = accounti_examples::kMostAccountIdBytes + 1;

}  // namespace

// Tests the start of each component, then the last one as a log file name. For "dir/accounti.x"
// the first turn finds the slash at 3, and the second compares from 4 and matches.
bool AccountIdFiles::IsReservedName(const std::string& name) {
  std::string::size_type start = 0;
  for (;;) {
    std::string::size_type slash = name.find('/', start);
    if (name.compare(start, 9, "accounti.") == 0) return true;
    if (slash == std::string::npos) return AccountingLog::IsLogFileName(name.substr(start));
    start = slash + 1;
  }
}

AccountIdFiles::AccountIdFiles(std::shared_ptr<const ConfinedDirectory> directory, ConfinedDirectory::Avoided avoided)
    : directory_(std::move(directory)), avoided_(std::move(avoided)) {}

AccountIdFiles::Loaded AccountIdFiles::Load(const std::string& name) const {
  Loaded loaded{zam::iface::accounti::RESULT_READ_ERROR, std::string()};
  if (IsReservedName(name)) return loaded;
  FileDescriptor file = directory_->OpenRegularFile(name, ConfinedDirectory::Access::Read, avoided_);
  if (!file.Valid()) return loaded;

  std::string content;
  char buffer[kMaxFileSize + 1];
  // Runs until the end of the file or past 129 bytes, the longest valid content: 128 and a line
  // feed. A longer file still has at least 129 bytes once its line feed is dropped, so IsAccountId
  // rejects it without the rest being read.
  while (content.size() <= kMaxFileSize) {
    ssize_t got = ::read(file.Get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    // A failure partway discards what was read; a partial id could pass for a whole one.
    if (got < 0) return loaded;
    if (got == 0) break;
    content.append(buffer, static_cast<std::size_t>(got));
  }
  // Drops one line feed only. A second one, or a carriage return, stays and makes the content
  // invalid.
  if (!content.empty() && content.back() == '\n') content.pop_back();
  if (!accounti_examples::IsAccountId(content)) {
    loaded.result = zam::iface::accounti::RESULT_SYNTAX_ERROR;
    return loaded;
  }
  loaded.result = zam::iface::accounti::RESULT_NO_ERROR;
  loaded.accountId = content;
  return loaded;
}

Result AccountIdFiles::Save(const std::string& name, const std::string& accountId) const {
  if (!accounti_examples::IsAccountId(accountId)) return zam::iface::accounti::RESULT_SYNTAX_ERROR;
  if (IsReservedName(name)) return zam::iface::accounti::RESULT_WRITE_ERROR;
  return directory_->ReplaceRegularFile(name, accountId + "\n", kTemporaryPrefix, avoided_)
             ? zam::iface::accounti::RESULT_NO_ERROR
             : zam::iface::accounti::RESULT_WRITE_ERROR;
}

}  // namespace accounti_server
