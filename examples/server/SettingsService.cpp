/*
 * Answers the settings calls of clients from the shared store, running each inside the call log's
 * wrapper; a change is checked, stored and then queued for the watching sessions, in that order.
 */
#include "SettingsService.h"

#include <accounti/SettingsMethods.h>
#include <accounti/ToString.h>

#include "Refusal.h"

namespace accounti_server {

namespace settings = zam::iface::accounti::settings;
using zam::iface::accounti::IClientSession;
using zam::iface::accounti::PossibleValues;
using zam::iface::accounti::SettingItem;
using zam::iface::accounti::SettingKeys;
using zam::iface::accounti::ToString;

SettingsService::SettingsService(ServerContext context) : context_(std::move(context)) {}

std::vector<SettingItem> SettingsService::getSetting(const SettingKeys& keys) {
  try {
    return context_.log->Call(CallLog::MethodName(settings::kTypeName, settings::kGetSetting), ToString(keys),
                              [&] { return context_.store->Settings(keys, kMostAnswerBytes); });
  } catch (const Refusal&) {
    // Only a refusal becomes an empty list, so the caller cannot tell it from an empty answer;
    // other exceptions go on to the caller.
    return {};  // logged by the call log
  }
}

void SettingsService::setSetting(const std::vector<SettingItem>& items) {
  std::string text = ToString(items);
  context_.log->Call(CallLog::MethodName(settings::kTypeName, settings::kSetSetting), text, [&] {
    // All keys are checked before the store is touched, so one empty key among three items stores
    // none of them.
    for (const SettingItem& item : items) {
      if (item.getKey().empty()) throw Refusal("a setting needs a key; nothing was stored");
    }
    context_.store->PutSettings(items);
    // Reached only if storing did not throw. The text is captured by copy, as the sessions'
    // threads may use it after this call has returned.
    if (!items.empty()) context_.hub->Publish([text](IClientSession& client) { client.notifyText(text); });
  });
}

PossibleValues SettingsService::getPossibleValues(const std::string& key) {
  return context_.log->Call(CallLog::MethodName(settings::kTypeName, settings::kGetPossibleValues), key, [&] { return context_.store->PossibleValuesOf(key); });
}

}  // namespace accounti_server
