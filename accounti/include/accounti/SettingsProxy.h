#ifndef ACCOUNTI_SETTINGSPROXY_H
#define ACCOUNTI_SETTINGSPROXY_H

#include <memory>
#include <string>
#include <vector>

#include "accounti/ISettings.h"
#include "accounti/ProxyBase.h"

namespace zam::iface::accounti {

// SettingsProxy: a client's handle on the server's ISettings, made by SettingsMarshaller.
// Threads, lifetime and lost connections as ProxyBase says.
class ACCOUNTI_API SettingsProxy final : public ISettings, public ProxyBase {
 public:
  SettingsProxy(int objectId, std::shared_ptr<zam::proglibs::ipc2::ConnectionHandler> connection);
  ~SettingsProxy() override;

  std::vector<SettingItem> getSetting(const SettingKeys& keys) override;
  void setSetting(const std::vector<SettingItem>& items) override;
  PossibleValues getPossibleValues(const std::string& key) override;
};

}  // namespace zam::iface::accounti

#endif  // ACCOUNTI_SETTINGSPROXY_H
