#ifndef ACCOUNTI_SETTINGSSTUB_H
#define ACCOUNTI_SETTINGSSTUB_H

#include <memory>

#include "accounti/ISettings.h"
#include "accounti/StubBase.h"

namespace zam::iface::accounti {

// SettingsStub: the server's end of one exported ISettings on one connection, made by
// SettingsMarshaller. It keeps the implementation alive until the client has released every
// reference to it; calls reach the implementation on the runtime's threads.
class ACCOUNTI_API SettingsStub final : public InterfaceStub<SettingsStub, ISettings> {
 public:
  SettingsStub(std::shared_ptr<ISettings> implementation, int objectId,
               std::shared_ptr<zam::proglibs::ipc2::ConnectionHandler> connection);
  ~SettingsStub() override;
};

}  // namespace zam::iface::accounti

#endif  // ACCOUNTI_SETTINGSSTUB_H
