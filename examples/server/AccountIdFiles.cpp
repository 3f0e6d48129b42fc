#include "AccountIdFiles.h"

#include <unistd.h>

#include <cerrno>

namespace accounti_server {

using zam::iface::accounti::Result;

namespace {

constexpr std::size_t kMaxAccountIdLength = 128;
// Read no further than this: a file of any size must not be taken in whole.
constexpr std::size_t kMaxFileSize = kMaxAccountIdLength + 1;

bool WriteAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t written = ::write(fd, text.data() + done, text.size() - done);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    done += static_cast<std::size_t>(written);
  }
  return true;
}

}  // namespace

bool AccountIdFiles::IsAccountId(const std::string& text) {
  if (text.empty() || text.size() > kMaxAccountIdLength) return false;
  for (char c : text) {
    if (c <= ' ' || c > '~') return false;
  }
  return true;
}

bool AccountIdFiles::IsReservedName(const std::string& name) { return name.rfind("accounti.", 0) == 0; }

AccountIdFiles::AccountIdFiles(std::shared_ptr<const ConfinedDirectory> directory) : directory_(std::move(directory)) {}

AccountIdFiles::Loaded AccountIdFiles::Load(const std::string& name) const {
  Loaded loaded{zam::iface::accounti::RESULT_READ_ERROR, std::string()};
  if (IsReservedName(name)) return loaded;
  FileDescriptor file = directory_->OpenRegularFile(name, ConfinedDirectory::Access::Read);
  if (!file.Valid()) return loaded;

  std::string content;
  char buffer[kMaxFileSize + 1];
  while (content.size() <= kMaxFileSize) {
    ssize_t got = ::read(file.Get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return loaded;
    if (got == 0) break;
    content.append(buffer, static_cast<std::size_t>(got));
  }
  if (!content.empty() && content.back() == '\n') content.pop_back();
  if (!IsAccountId(content)) {
    loaded.result = zam::iface::accounti::RESULT_SYNTAX_ERROR;
    return loaded;
  }
  loaded.result = zam::iface::accounti::RESULT_NO_ERROR;
  loaded.accountId = content;
  return loaded;
}

Result AccountIdFiles::Save(const std::string& name, const std::string& accountId) const {
  if (!IsAccountId(accountId)) return zam::iface::accounti::RESULT_SYNTAX_ERROR;
  if (IsReservedName(name)) return zam::iface::accounti::RESULT_WRITE_ERROR;
  FileDescriptor file = directory_->OpenRegularFile(name, ConfinedDirectory::Access::Write);
  // Truncated only now that the file is known to be ours alone: a second link would have been
  // emptied by O_TRUNC before any check.
  if (!file.Valid() || ::ftruncate(file.Get(), 0) != 0 || !WriteAll(file.Get(), accountId + "\n")) {
    return zam::iface::accounti::RESULT_WRITE_ERROR;
  }
  return ::close(file.Release()) == 0 ? zam::iface::accounti::RESULT_NO_ERROR
                                      : zam::iface::accounti::RESULT_WRITE_ERROR;
}

}  // namespace accounti_server
