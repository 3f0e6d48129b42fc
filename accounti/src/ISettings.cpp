#include "accounti/ISettings.h"

namespace zam::iface::accounti {

// The one home of the interface's type information, which casts across the libraries rely on.
ISettings::~ISettings() = default;

}  // namespace zam::iface::accounti
