#ifndef ACCOUNTI_ISERVERSESSION_H
#define ACCOUNTI_ISERVERSESSION_H

#include <string>

#include <accountsettings/AccountingStruct.h>
#include <accountsettings/SubmitterInfo.h>

#include "accounti/AccountingBehavior.h"
#include "accounti/Api.h"
#include "accounti/DeleteResult.h"
#include "accounti/Result.h"

namespace zam::iface::accounti {

// IServerSession: the object through which one registered client works with the server. The
// server implements it; clients hold a ServerSessionProxy. Implementations are called on the
// runtime's threads, possibly on several at once.
class ACCOUNTI_API IServerSession {
 public:
  virtual void ping() = 0;
  virtual void setAccountingData(const accountsettings::SubmitterInfo& submitter,
                                 const accountsettings::AccountingStruct& accounting) = 0;
  virtual DeleteResult deleteAccountLogFiles() = 0;
  virtual void setAccountingBehavior(AccountingBehavior behavior) = 0;
  virtual AccountingBehavior getAccountingBehavior() = 0;
  virtual void setVerificationLevel(bool level) = 0;
  virtual bool getVerificationLevel() = 0;
  virtual void setAccountId(const std::string& accountId) = 0;
  virtual std::string getAccountId() = 0;
  virtual bool checkAccountId(const std::string& accountId) = 0;
  virtual std::string getAccountName(const std::string& accountId) = 0;
  virtual Result getAccountidFile(const std::string& name) = 0;
  virtual Result setAccountidFile(const std::string& name) = 0;
  virtual std::string getAccountingLogDirectory() = 0;
  virtual ~IServerSession();
};

}  // namespace zam::iface::accounti

#endif  // ACCOUNTI_ISERVERSESSION_H
