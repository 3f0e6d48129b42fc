#ifndef ACCOUNTI_EXAMPLES_ACCOUNTSESSION_H
#define ACCOUNTI_EXAMPLES_ACCOUNTSESSION_H

#include <accounti/IServerSession.h>
#include <accounti/MethodInfo.h>

#include <string>

#include "ServerContext.h"

namespace accounti_server {

// AccountSession: the IServerSession of one registered client name. The state it reads and
// sets is the service's, shared by all names (one store); the name shows in the log. Each
// change is published to every client session: the behaviour through
// notifyAccountingBehavior, the verification level through notifyFlag, accounting data
// through notifyAccountingData. getAccountidFile loads the account id from a file of the data
// directory, setAccountidFile saves the current one (AccountIdFiles says which names pass).
// What a client sends is checked before anything changes, and refused (Refusal) when it breaks
// the service's rules: an account id that is not one (AccountIds.h), a behaviour without a
// member, a record with a negative count.
// Threads: any number at once, as the runtime delivers calls; see AccountStore.
class AccountSession final : public zam::iface::accounti::IServerSession {
 public:
  // shownName: the client's name as the log shows it (AccountServer bounds it).
  AccountSession(std::string shownName, ServerContext context);

  void ping() override;
  void setAccountingData(const zam::iface::accountsettings::SubmitterInfo& submitter,
                         const zam::iface::accountsettings::AccountingStruct& accounting) override;
  zam::iface::accounti::DeleteResult deleteAccountLogFiles() override;
  void setAccountingBehavior(zam::iface::accounti::AccountingBehavior behavior) override;
  zam::iface::accounti::AccountingBehavior getAccountingBehavior() override;
  void setVerificationLevel(bool level) override;
  bool getVerificationLevel() override;
  void setAccountId(const std::string& accountId) override;
  std::string getAccountId() override;
  bool checkAccountId(const std::string& accountId) override;
  std::string getAccountName(const std::string& accountId) override;
  zam::iface::accounti::Result getAccountidFile(const std::string& name) override;
  zam::iface::accounti::Result setAccountidFile(const std::string& name) override;
  std::string getAccountingLogDirectory() override;

  // The session as the log names it: ServerSession[name].
  std::string Name() const;

 private:
  // Name, then ".method".
  // "ServerSession[NAME].method", the method named as the module's describer names it.
  std::string Label(const zam::iface::accounti::MethodInfo& method) const;

  const std::string shownName_;
  const ServerContext context_;
};

}  // namespace accounti_server

#endif  // ACCOUNTI_EXAMPLES_ACCOUNTSESSION_H
