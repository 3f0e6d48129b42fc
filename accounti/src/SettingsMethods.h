#ifndef ACCOUNTI_SRC_SETTINGSMETHODS_H
#define ACCOUNTI_SRC_SETTINGSMETHODS_H

#include "accounti/ProxyBase.h"

// The ISettings block of the module-wide method ids.
namespace zam::iface::accounti::settings {

inline constexpr int kReleaseId = 29;
inline constexpr int kAddReferenceId = 30;
inline constexpr MethodInfo kGetSetting{31, "getSetting"};
inline constexpr MethodInfo kSetSetting{32, "setSetting"};
inline constexpr MethodInfo kGetPossibleValues{33, "getPossibleValues"};

}  // namespace zam::iface::accounti::settings

#endif  // ACCOUNTI_SRC_SETTINGSMETHODS_H
