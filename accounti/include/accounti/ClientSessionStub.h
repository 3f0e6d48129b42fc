#ifndef ACCOUNTI_CLIENTSESSIONSTUB_H
#define ACCOUNTI_CLIENTSESSIONSTUB_H

#include <memory>

#include "accounti/IClientSession.h"
#include "accounti/StubBase.h"

namespace zam::iface::accounti {

// ClientSessionStub: the client's end of its exported IClientSession on one connection, made by
// ClientSessionMarshaller. It keeps the client's implementation alive until the server has
// released every reference to it; calls reach the implementation on the runtime's threads.
class ACCOUNTI_API ClientSessionStub final : public InterfaceStub<ClientSessionStub, IClientSession> {
 public:
  ClientSessionStub(std::shared_ptr<IClientSession> implementation, int objectId,
                    std::shared_ptr<zam::proglibs::ipc2::ConnectionHandler> connection);
  ~ClientSessionStub() override;
};

}  // namespace zam::iface::accounti

#endif  // ACCOUNTI_CLIENTSESSIONSTUB_H
