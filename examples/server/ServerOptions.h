#ifndef ACCOUNTI_EXAMPLES_SERVEROPTIONS_H
#define ACCOUNTI_EXAMPLES_SERVEROPTIONS_H

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "CallLog.h"
#include "SubmitterCheck.h"

namespace accounti_server {

// What accounti-server is started with.
struct ServerOptions {
  // Holds the store (accounti.db), its lock (accounti.lock) and the account-id files.
  std::string dataDirectory;
  // The accounting log directory; empty for "<dataDirectory>/logs".
  std::string logDirectory;
  // Accounts to add or rename at start, kept in the store: (account id, name).
  std::vector<std::pair<std::string, std::string>> accounts;
  bool quiet = false;
  // The log goes to the journal: its lines begin with their priority.
  bool journal = false;
  // The log lines that may wait for the stream before more are dropped.
  std::size_t logQueueLimit = CallLog::kDefaultQueueLimit;
  // What a record whose claimed user is not the caller leads to.
  SubmitterCheck submitterCheck = SubmitterCheck::Log;
};

// $XDG_STATE_HOME/accounti when that is an absolute path, else $HOME/.local/state/accounti,
// else /var/lib/accounti.
std::string DefaultDataDirectory();

}  // namespace accounti_server

#endif  // ACCOUNTI_EXAMPLES_SERVEROPTIONS_H
