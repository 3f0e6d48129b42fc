#include "accounti/IAccountService.h"

namespace zam::iface::accounti {

// The one home of the interface's type information, which casts across the libraries rely on.
IAccountService::~IAccountService() = default;

}  // namespace zam::iface::accounti
