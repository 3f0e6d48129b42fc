#ifndef ACCOUNTI_SETTINGSMARSHALLER_H
#define ACCOUNTI_SETTINGSMARSHALLER_H

#include <memory>

#include "accounti/CodecOf.h"
#include "accounti/ISettings.h"
#include "accounti/ReferenceMarshaller.h"

namespace zam::iface::accounti {

// ISettings references: exported through SettingsStub on the server, SettingsProxy on the
// client (see ReferenceMarshaller).
class ACCOUNTI_API SettingsMarshaller : public ReferenceMarshaller<ISettings> {};

template <> struct CodecOf<std::shared_ptr<ISettings>> { using type = SettingsMarshaller; };

}  // namespace zam::iface::accounti

#endif  // ACCOUNTI_SETTINGSMARSHALLER_H
