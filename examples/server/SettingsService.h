#ifndef ACCOUNTI_EXAMPLES_SETTINGSSERVICE_H
#define ACCOUNTI_EXAMPLES_SETTINGSSERVICE_H

#include <accounti/ISettings.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ServerContext.h"

namespace accounti_server {

// SettingsService: the service's one ISettings, over the store. setSetting stores the items of
// one call in one transaction and then publishes them to every client session as one
// notifyText carrying their list form ("[SettingItem; key=a; value=b]"); an empty call changes
// nothing and publishes nothing, and a call with an item without a key is refused whole
// (Refusal). getSetting answers at most kMostAnswerBytes on the wire: a few bytes of request
// may name one large value many times, so the answer's size is reckoned from the stored
// lengths before anything is built, and past the bound the answer is empty (and logged).
// Threads: any number at once.
class SettingsService final : public zam::iface::accounti::ISettings {
 public:
  static constexpr std::uint64_t kMostAnswerBytes = 64 * 1024 * 1024;

  explicit SettingsService(ServerContext context);

  std::vector<zam::iface::accounti::SettingItem> getSetting(const zam::iface::accounti::SettingKeys& keys) override;
  void setSetting(const std::vector<zam::iface::accounti::SettingItem>& items) override;
  zam::iface::accounti::PossibleValues getPossibleValues(const std::string& key) override;

 private:
  const ServerContext context_;
};

}  // namespace accounti_server

#endif  // ACCOUNTI_EXAMPLES_SETTINGSSERVICE_H
