#ifndef ACCOUNTI_SRC_SERVERSESSIONMETHODS_H
#define ACCOUNTI_SRC_SERVERSESSIONMETHODS_H

#include "accounti/ProxyBase.h"

// The IServerSession block of the module-wide method ids: release, add-reference, then one id
// per method in slot order. Read by the proxy, the stub and the tests.
namespace zam::iface::accounti::server_session {

inline constexpr int kReleaseId = 7;
inline constexpr int kAddReferenceId = 8;
inline constexpr MethodInfo kPing{9, "ping"};
inline constexpr MethodInfo kSetAccountingData{10, "setAccountingData"};
inline constexpr MethodInfo kDeleteAccountLogFiles{11, "deleteAccountLogFiles"};
inline constexpr MethodInfo kSetAccountingBehavior{12, "setAccountingBehavior"};
inline constexpr MethodInfo kGetAccountingBehavior{13, "getAccountingBehavior"};
inline constexpr MethodInfo kSetVerificationLevel{14, "setVerificationLevel"};
inline constexpr MethodInfo kGetVerificationLevel{15, "getVerificationLevel"};
inline constexpr MethodInfo kSetAccountId{16, "setAccountId"};
inline constexpr MethodInfo kGetAccountId{17, "getAccountId"};
inline constexpr MethodInfo kCheckAccountId{18, "checkAccountId"};
inline constexpr MethodInfo kGetAccountName{19, "getAccountName"};
inline constexpr MethodInfo kGetAccountidFile{20, "getAccountidFile"};
inline constexpr MethodInfo kSetAccountidFile{21, "setAccountidFile"};
inline constexpr MethodInfo kGetAccountingLogDirectory{22, "getAccountingLogDirectory"};

}  // namespace zam::iface::accounti::server_session

#endif  // ACCOUNTI_SRC_SERVERSESSIONMETHODS_H
