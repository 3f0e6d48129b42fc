#ifndef ACCOUNTI_EXAMPLES_ACCOUNTIDFILES_H
#define ACCOUNTI_EXAMPLES_ACCOUNTIDFILES_H

#include <accounti/Result.h>

#include <memory>
#include <string>

#include "ConfinedDirectory.h"

namespace accounti_server {

// AccountIdFiles: account-id files, by names that clients choose, inside the data directory
// only (ConfinedDirectory says how). Names whose first component starts with "accounti." are
// the server's own files (the store, its lock) and refused. A file holds one account id, one
// line, optionally ended by a line feed.
// Threads: any number at once; two writers of one file race as two processes would.
class AccountIdFiles {
 public:
  // An account id: 1 to 128 bytes, each printable ASCII other than the blank.
  static bool IsAccountId(const std::string& text);
  static bool IsReservedName(const std::string& name);

  struct Loaded {
    zam::iface::accounti::Result result;
    std::string accountId;  // set with RESULT_NO_ERROR only
  };

  explicit AccountIdFiles(std::shared_ptr<const ConfinedDirectory> directory);

  // RESULT_READ_ERROR when the name is refused or the file cannot be read; RESULT_SYNTAX_ERROR
  // when it does not hold an account id.
  Loaded Load(const std::string& name) const;
  // RESULT_SYNTAX_ERROR, writing nothing, when accountId is not an account id;
  // RESULT_WRITE_ERROR when the name is refused or the file cannot be written.
  zam::iface::accounti::Result Save(const std::string& name, const std::string& accountId) const;

 private:
  std::shared_ptr<const ConfinedDirectory> directory_;
};

}  // namespace accounti_server

#endif  // ACCOUNTI_EXAMPLES_ACCOUNTIDFILES_H
