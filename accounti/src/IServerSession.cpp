#include "accounti/IServerSession.h"

namespace zam::iface::accounti {

// The one home of the interface's type information, which casts across the libraries rely on.
IServerSession::~IServerSession() = default;

}  // namespace zam::iface::accounti
