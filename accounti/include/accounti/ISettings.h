#ifndef ACCOUNTI_ISETTINGS_H
#define ACCOUNTI_ISETTINGS_H

#include <string>
#include <vector>

#include "accounti/Api.h"
#include "accounti/PossibleValues.h"
#include "accounti/SettingItem.h"
#include "accounti/SettingKeys.h"

namespace zam::iface::accounti {

// ISettings: the settings the server holds. The server implements it; clients hold a
// SettingsProxy from IAccountService::getSettingsServer. Implementations are called on the
// runtime's threads.
class ACCOUNTI_API ISettings {
 public:
  virtual std::vector<SettingItem> getSetting(const SettingKeys& keys) = 0;
  virtual void setSetting(const std::vector<SettingItem>& items) = 0;
  virtual PossibleValues getPossibleValues(const std::string& key) = 0;
  virtual ~ISettings();
};

}  // namespace zam::iface::accounti

#endif  // ACCOUNTI_ISETTINGS_H
