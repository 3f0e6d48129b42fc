#ifndef ACCOUNTI_SERVERSESSIONMARSHALLER_H
#define ACCOUNTI_SERVERSESSIONMARSHALLER_H

#include <memory>

#include "accounti/CodecOf.h"
#include "accounti/IServerSession.h"
#include "accounti/ReferenceMarshaller.h"

namespace zam::iface::accounti {

// IServerSession references: exported through ServerSessionStub on the server, ServerSessionProxy
// on the client (see ReferenceMarshaller).
class ACCOUNTI_API ServerSessionMarshaller : public ReferenceMarshaller<IServerSession> {};

template <> struct CodecOf<std::shared_ptr<IServerSession>> { using type = ServerSessionMarshaller; };

}  // namespace zam::iface::accounti

#endif  // ACCOUNTI_SERVERSESSIONMARSHALLER_H
