#ifndef ACCOUNTI_CLIENTSESSIONPROXY_H
#define ACCOUNTI_CLIENTSESSIONPROXY_H

#include <memory>
#include <string>

#include "accounti/IClientSession.h"
#include "accounti/ProxyBase.h"

namespace zam::iface::accounti {

// ClientSessionProxy: the server's handle on one client's IClientSession. Made only by
// ClientSessionMarshaller through the connection's proxy table. None of its methods has a
// result, so a lost connection makes every call return quietly; threads and lifetime as
// ProxyBase says.
class ACCOUNTI_API ClientSessionProxy final : public IClientSession, public ProxyBase {
 public:
  ClientSessionProxy(int objectId, std::shared_ptr<zam::proglibs::ipc2::ConnectionHandler> connection);
  ~ClientSessionProxy() override;

  void notifyFlag(bool flag) override;
  void notifyAccountingBehavior(AccountingBehavior behavior) override;
  void notifyText(const std::string& text) override;
  void notifyAccountingData(const accountsettings::SubmitterInfo& submitter,
                            const accountsettings::AccountingStruct& accounting) override;
};

}  // namespace zam::iface::accounti

#endif  // ACCOUNTI_CLIENTSESSIONPROXY_H
