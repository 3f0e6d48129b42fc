#ifndef ACCOUNTI_ACCOUNTSERVICEPROXY_H
#define ACCOUNTI_ACCOUNTSERVICEPROXY_H

#include <memory>
#include <string>

#include "accounti/IAccountService.h"
#include "accounti/ProxyBase.h"

namespace zam::iface::accounti {

// AccountServiceProxy: the client's handle on the server's root IAccountService, made by
// AccountServiceMarshaller when the handshake's reply is decoded. Threads, lifetime and lost
// connections as ProxyBase says; a client session handed to the server is exported through
// this proxy's connection.
class ACCOUNTI_API AccountServiceProxy final : public IAccountService, public ProxyBase {
 public:
  AccountServiceProxy(int objectId, std::shared_ptr<zam::proglibs::ipc2::ConnectionHandler> connection);
  ~AccountServiceProxy() override;

  std::shared_ptr<IServerSession> registerClient(const std::string& name) override;
  void addClientSession(std::shared_ptr<IClientSession> session) override;
  void removeClientSession(std::shared_ptr<IClientSession> session) override;
  std::shared_ptr<ISettings> getSettingsServer(const std::string& name) override;
};

}  // namespace zam::iface::accounti

#endif  // ACCOUNTI_ACCOUNTSERVICEPROXY_H
