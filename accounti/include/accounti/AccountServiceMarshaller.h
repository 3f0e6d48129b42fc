#ifndef ACCOUNTI_ACCOUNTSERVICEMARSHALLER_H
#define ACCOUNTI_ACCOUNTSERVICEMARSHALLER_H

#include <memory>

#include "accounti/CodecOf.h"
#include "accounti/IAccountService.h"
#include "accounti/ReferenceMarshaller.h"

namespace zam::iface::accounti {

// IAccountService references: the root stub on the server, AccountServiceProxy on the client
// (see ReferenceMarshaller).
class ACCOUNTI_API AccountServiceMarshaller : public ReferenceMarshaller<IAccountService> {};

template <> struct CodecOf<std::shared_ptr<IAccountService>> { using type = AccountServiceMarshaller; };

}  // namespace zam::iface::accounti

#endif  // ACCOUNTI_ACCOUNTSERVICEMARSHALLER_H
