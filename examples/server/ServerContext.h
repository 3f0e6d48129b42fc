#ifndef ACCOUNTI_EXAMPLES_SERVERCONTEXT_H
#define ACCOUNTI_EXAMPLES_SERVERCONTEXT_H

#include <memory>

#include "AccountIdFiles.h"
#include "AccountStore.h"
#include "AccountingLog.h"
#include "CallLog.h"
#include "NotificationHub.h"
#include "SubmitterCheck.h"

namespace accounti_server {

// What the service's objects share. Each holds its own copy, so that an object a client still
// holds after shutdown finds a closed store (and fails its calls) rather than a dangling one.
struct ServerContext {
  std::shared_ptr<AccountStore> store;
  std::shared_ptr<AccountIdFiles> accountIdFiles;
  std::shared_ptr<AccountingLog> accountingLog;
  std::shared_ptr<NotificationHub> hub;
  std::shared_ptr<CallLog> log;
  SubmitterCheck submitterCheck = SubmitterCheck::Log;
};

}  // namespace accounti_server

#endif  // ACCOUNTI_EXAMPLES_SERVERCONTEXT_H
