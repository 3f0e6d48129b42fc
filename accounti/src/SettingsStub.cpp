/*
 * Routes ISettings calls from a peer to a local implementation by method id. The inherited Receive
 * deals with release and add-reference itself and passes other ids to Serve; the table here
 * supplies the Dispatch instance for each interface method.
 */
#include "accounti/SettingsStub.h"

#include "SettingsMethods.h"
#include "StubDispatch.h"
#include "accounti/PossibleValuesMarshaller.h"
#include "accounti/PrimitiveMarshaller.h"
#include "accounti/SettingItemsMarshaller.h"
#include "accounti/SettingKeysMarshaller.h"

namespace zam::iface::accounti {

using namespace settings;

namespace {

const StubDescriptor kDescriptor{
    "Settings",
    "zam::iface::accounti::SettingsStub::Receive",
    "zam::iface::accounti::SettingsStub::DecreaseReferenceCount",
    "src\\SettingsStub.cpp",
    kReleaseId,
    kAddReferenceId,
};

// Covers ids 31 to 33. When Serve turns an id down, Receive reports it as an unsupported method.
const SettingsStub::Entry kEntries[] = {
    {kGetSetting, &Dispatch<&ISettings::getSetting>},
    {kSetSetting, &Dispatch<&ISettings::setSetting>},
    {kGetPossibleValues, &Dispatch<&ISettings::getPossibleValues>},
};

}  // namespace

SettingsStub::SettingsStub(std::shared_ptr<ISettings> implementation, int objectId,
                           std::shared_ptr<zam::proglibs::ipc2::ConnectionHandler> connection)
    : InterfaceStub(kDescriptor, kEntries, std::move(implementation), objectId, std::move(connection)) {}

SettingsStub::~SettingsStub() = default;

}  // namespace zam::iface::accounti
