#include "SettingsService.h"

#include <accounti/ToString.h>

namespace accounti_server {

using zam::iface::accounti::IClientSession;
using zam::iface::accounti::PossibleValues;
using zam::iface::accounti::SettingItem;
using zam::iface::accounti::SettingKeys;
using zam::iface::accounti::ToString;

SettingsService::SettingsService(ServerContext context) : context_(std::move(context)) {}

std::vector<SettingItem> SettingsService::getSetting(const SettingKeys& keys) {
  return context_.log->Call("Settings.getSetting", ToString(keys), [&] { return context_.store->Settings(keys); });
}

void SettingsService::setSetting(const std::vector<SettingItem>& items) {
  std::string text = ToString(items);
  context_.log->Call("Settings.setSetting", text, [&] {
    context_.store->PutSettings(items);
    if (!items.empty()) context_.hub->Publish([text](IClientSession& client) { client.notifyText(text); });
  });
}

PossibleValues SettingsService::getPossibleValues(const std::string& key) {
  return context_.log->Call("Settings.getPossibleValues", key, [&] { return context_.store->PossibleValuesOf(key); });
}

}  // namespace accounti_server
