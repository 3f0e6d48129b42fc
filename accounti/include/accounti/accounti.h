#ifndef ACCOUNTI_ACCOUNTI_H
#define ACCOUNTI_ACCOUNTI_H

#include <accountsettings/accountsettings.h>

// accounti: the remote interfaces of the accounting service, their proxies, stubs and
// marshallers, the carried value types and their text forms, in namespace zam::iface::accounti.
#include "accounti/AccountingBehavior.h"
#include "accounti/AccountingBehaviorMarshaller.h"
#include "accounti/Api.h"
#include "accounti/CodecOf.h"
#include "accounti/DeleteResult.h"
#include "accounti/DeleteResultMarshaller.h"
#include "accounti/EnumMarshaller.h"
#include "accounti/PrimitiveMarshaller.h"
#include "accounti/ProxyBase.h"
#include "accounti/Result.h"
#include "accounti/ResultMarshaller.h"
#include "accounti/StubBase.h"
#include "accounti/AccountSettingsCodecs.h"
#include "accounti/IServerSession.h"
#include "accounti/ServerSessionMarshaller.h"
#include "accounti/ServerSessionProxy.h"
#include "accounti/ServerSessionStub.h"

#endif  // ACCOUNTI_ACCOUNTI_H
