#include "accounti/IClientSession.h"

namespace zam::iface::accounti {

// The one home of the interface's type information, which casts across the libraries rely on.
IClientSession::~IClientSession() = default;

}  // namespace zam::iface::accounti
