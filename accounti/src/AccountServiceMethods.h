#ifndef ACCOUNTI_SRC_ACCOUNTSERVICEMETHODS_H
#define ACCOUNTI_SRC_ACCOUNTSERVICEMETHODS_H

#include "accounti/ProxyBase.h"

// The IAccountService block of the module-wide method ids, preceded by the handshake, id 0.
namespace zam::iface::accounti::account_service {

inline constexpr MethodInfo kHandshake{0, "handshake"};
inline constexpr int kReleaseId = 1;
inline constexpr int kAddReferenceId = 2;
inline constexpr MethodInfo kRegisterClient{3, "registerClient"};
inline constexpr MethodInfo kAddClientSession{4, "addClientSession"};
inline constexpr MethodInfo kRemoveClientSession{5, "removeClientSession"};
inline constexpr MethodInfo kGetSettingsServer{6, "getSettingsServer"};

}  // namespace zam::iface::accounti::account_service

#endif  // ACCOUNTI_SRC_ACCOUNTSERVICEMETHODS_H
