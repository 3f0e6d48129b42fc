#ifndef ACCOUNTI_CLIENTSESSIONMARSHALLER_H
#define ACCOUNTI_CLIENTSESSIONMARSHALLER_H

#include <memory>

#include "accounti/CodecOf.h"
#include "accounti/IClientSession.h"
#include "accounti/ReferenceMarshaller.h"

namespace zam::iface::accounti {

// IClientSession references: exported through ClientSessionStub on the client (its home side),
// ClientSessionProxy on the server (see ReferenceMarshaller).
class ACCOUNTI_API ClientSessionMarshaller : public ReferenceMarshaller<IClientSession> {};

template <> struct CodecOf<std::shared_ptr<IClientSession>> { using type = ClientSessionMarshaller; };

}  // namespace zam::iface::accounti

#endif  // ACCOUNTI_CLIENTSESSIONMARSHALLER_H
