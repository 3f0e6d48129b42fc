/*
 * Holds the ids and names shared by the proxy that sends client session calls, the stub that
 * dispatches them and the table that describes them, so the three agree on each number.
 */
#ifndef ACCOUNTI_SRC_CLIENTSESSIONMETHODS_H
#define ACCOUNTI_SRC_CLIENTSESSIONMETHODS_H

#include "accounti/ProxyBase.h"

// The IClientSession block of the module-wide method ids.
namespace zam::iface::accounti::client_session {

// Ids must be unique across the module: the describer searches four tables and takes the first
// match.
inline constexpr int kReleaseId = 23;
inline constexpr int kAddReferenceId = 24;
inline constexpr MethodInfo kNotifyFlag{25, "notifyFlag"};
inline constexpr MethodInfo kNotifyAccountingBehavior{26, "notifyAccountingBehavior"};
inline constexpr MethodInfo kNotifyText{27, "notifyText"};
inline constexpr MethodInfo kNotifyAccountingData{28, "notifyAccountingData"};

}  // namespace zam::iface::accounti::client_session

#endif  // ACCOUNTI_SRC_CLIENTSESSIONMETHODS_H
