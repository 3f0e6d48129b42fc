/*
 * Sends each ISettings method to the peer through ProxyBase::Call, which encodes the argument,
 * takes the reply and decodes it into the result type.
 */
#include "accounti/SettingsProxy.h"

#include "ProxyCall.h"
#include "SettingsMethods.h"
#include "accounti/PossibleValuesMarshaller.h"
#include "accounti/PrimitiveMarshaller.h"
#include "accounti/SettingItemsMarshaller.h"
#include "accounti/SettingKeysMarshaller.h"

namespace zam::iface::accounti {

using namespace settings;

namespace {
const ProxyDescriptor kDescriptor{"Settings", "SettingsProxy", "src\\SettingsProxy.cpp", kReleaseId};
}  // namespace

SettingsProxy::SettingsProxy(int objectId, std::shared_ptr<zam::proglibs::ipc2::ConnectionHandler> connection)
    : ProxyBase(kDescriptor, objectId, std::move(connection)) {}

SettingsProxy::~SettingsProxy() = default;

// An empty list can mean that the peer returned no items or that the call failed, since Call gives
// back a default value after a failure it catches.
std::vector<SettingItem> SettingsProxy::getSetting(const SettingKeys& keys) {
  return Call<std::vector<SettingItem>>(kGetSetting, keys);
}

void SettingsProxy::setSetting(const std::vector<SettingItem>& items) { Call<void>(kSetSetting, items); }

PossibleValues SettingsProxy::getPossibleValues(const std::string& key) {
  return Call<PossibleValues>(kGetPossibleValues, key);
}

}  // namespace zam::iface::accounti
