#ifndef ACCOUNTI_ACCOUNTSERVICESTUB_H
#define ACCOUNTI_ACCOUNTSERVICESTUB_H

#include <memory>

#include "accounti/IAccountService.h"
#include "accounti/StubBase.h"

namespace zam::iface::accounti {

// AccountServiceStub: the server's end of its root IAccountService on one connection, made by
// the registration for each new connection (object id 0). Besides the interface's methods it
// answers the handshake (method id 0) with the root reference and the server's version.
class ACCOUNTI_API AccountServiceStub final : public InterfaceStub<AccountServiceStub, IAccountService> {
 public:
  AccountServiceStub(std::shared_ptr<IAccountService> implementation, int objectId,
                     std::shared_ptr<zam::proglibs::ipc2::ConnectionHandler> connection);
  ~AccountServiceStub() override;
};

}  // namespace zam::iface::accounti

#endif  // ACCOUNTI_ACCOUNTSERVICESTUB_H
