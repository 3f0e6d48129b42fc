#ifndef ACCOUNTI_SERVERSESSIONPROXY_H
#define ACCOUNTI_SERVERSESSIONPROXY_H

#include <memory>
#include <string>

#include "accounti/IServerSession.h"
#include "accounti/ProxyBase.h"

namespace zam::iface::accounti {

// ServerSessionProxy: a client's handle on one IServerSession of the server. Made only by
// ServerSessionMarshaller through the connection's proxy table; threads, lifetime and lost
// connections as ProxyBase says.
class ACCOUNTI_API ServerSessionProxy final : public IServerSession, public ProxyBase {
 public:
  ServerSessionProxy(int objectId, std::shared_ptr<zam::proglibs::ipc2::ConnectionHandler> connection);
  ~ServerSessionProxy() override;

  void ping() override;
  void setAccountingData(const accountsettings::SubmitterInfo& submitter,
                         const accountsettings::AccountingStruct& accounting) override;
  DeleteResult deleteAccountLogFiles() override;
  void setAccountingBehavior(AccountingBehavior behavior) override;
  AccountingBehavior getAccountingBehavior() override;
  void setVerificationLevel(bool level) override;
  bool getVerificationLevel() override;
  void setAccountId(const std::string& accountId) override;
  std::string getAccountId() override;
  bool checkAccountId(const std::string& accountId) override;
  std::string getAccountName(const std::string& accountId) override;
  Result getAccountidFile(const std::string& name) override;
  Result setAccountidFile(const std::string& name) override;
  std::string getAccountingLogDirectory() override;
};

}  // namespace zam::iface::accounti

#endif  // ACCOUNTI_SERVERSESSIONPROXY_H
