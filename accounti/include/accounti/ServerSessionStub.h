#ifndef ACCOUNTI_SERVERSESSIONSTUB_H
#define ACCOUNTI_SERVERSESSIONSTUB_H

#include <memory>

#include "accounti/IServerSession.h"
#include "accounti/StubBase.h"

namespace zam::iface::accounti {

// ServerSessionStub: the server's end of one exported IServerSession on one connection, made by
// ServerSessionMarshaller. It keeps the implementation alive until the client has released every
// reference to it; calls reach the implementation on the runtime's threads.
class ACCOUNTI_API ServerSessionStub final : public InterfaceStub<ServerSessionStub, IServerSession> {
 public:
  ServerSessionStub(std::shared_ptr<IServerSession> implementation, int objectId,
                    std::shared_ptr<zam::proglibs::ipc2::ConnectionHandler> connection);
  ~ServerSessionStub() override;
};

}  // namespace zam::iface::accounti

#endif  // ACCOUNTI_SERVERSESSIONSTUB_H
