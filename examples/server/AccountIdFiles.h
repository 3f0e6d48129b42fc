#ifndef ACCOUNTI_EXAMPLES_ACCOUNTIDFILES_H
#define ACCOUNTI_EXAMPLES_ACCOUNTIDFILES_H

#include <accounti/Result.h>

#include <memory>
#include <string>

#include "ConfinedDirectory.h"

namespace accounti_server {

// AccountIdFiles: account-id files, by names that clients choose, inside the data directory
// only (ConfinedDirectory says how), and away from every file the server owns: a name with a
// component that starts with "accounti." (the store and its journals, the lock, the files a
// save writes first) or a last component in the form of an accounting log file is refused, as
// is a name that leads into one of the avoided directories (the accounting log directory,
// however it is reached). A file holds one account id (AccountIds.h), one line, optionally
// ended by a line feed.
// A save writes a new file and renames it over the old one, so that the file holds the old id
// or the new one whenever the server stops, a kill -9 too.
// Threads: any number at once; two writers of one file race as two processes would, and the
// last rename wins.
class AccountIdFiles {
 public:
  // The prefix of the file a save writes before it renames it; a kill -9 may leave one behind.
  static constexpr char kTemporaryPrefix[] = "accounti.saving-";

  static bool IsReservedName(const std::string& name);

  struct Loaded {
    zam::iface::accounti::Result result;
    std::string accountId;  // set with RESULT_NO_ERROR only
  };

  explicit AccountIdFiles(std::shared_ptr<const ConfinedDirectory> directory,
                          ConfinedDirectory::Avoided avoided = ConfinedDirectory::Avoided());

  // RESULT_READ_ERROR when the name is refused or the file cannot be read; RESULT_SYNTAX_ERROR
  // when it does not hold an account id.
  Loaded Load(const std::string& name) const;
  // RESULT_SYNTAX_ERROR, writing nothing, when accountId is not an account id;
  // RESULT_WRITE_ERROR when the name is refused or the file cannot be written.
  zam::iface::accounti::Result Save(const std::string& name, const std::string& accountId) const;

 private:
  std::shared_ptr<const ConfinedDirectory> directory_;
  const ConfinedDirectory::Avoided avoided_;
};

}  // namespace accounti_server

#endif  // ACCOUNTI_EXAMPLES_ACCOUNTIDFILES_H
