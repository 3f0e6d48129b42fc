#ifndef ACCOUNTI_ICLIENTSESSION_H
#define ACCOUNTI_ICLIENTSESSION_H

#include <string>

#include <accountsettings/AccountingStruct.h>
#include <accountsettings/SubmitterInfo.h>

#include "accounti/AccountingBehavior.h"
#include "accounti/Api.h"

namespace zam::iface::accounti {

// IClientSession: the callback object a client implements and hands to the server, which
// delivers values through it. Each call returns to the server only after the client's
// implementation has returned. Implementations are called on the runtime's threads.
class ACCOUNTI_API IClientSession {
 public:
  virtual void notifyFlag(bool flag) = 0;
  virtual void notifyAccountingBehavior(AccountingBehavior behavior) = 0;
  virtual void notifyText(const std::string& text) = 0;
  virtual void notifyAccountingData(const accountsettings::SubmitterInfo& submitter,
                                    const accountsettings::AccountingStruct& accounting) = 0;
  virtual ~IClientSession();
};

}  // namespace zam::iface::accounti

#endif  // ACCOUNTI_ICLIENTSESSION_H
