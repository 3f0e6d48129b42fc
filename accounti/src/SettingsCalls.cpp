/*
 * Pairs the id of each Settings method with the CallText functions for its arguments and its
 * result, and publishes the table through one CallText::Interface object.
 */
#include "CallText.h"
#include "SettingsMethods.h"
#include "accounti/ISettings.h"
#include "accounti/PossibleValuesMarshaller.h"
#include "accounti/SettingItemsMarshaller.h"
#include "accounti/SettingKeysMarshaller.h"

namespace zam::iface::accounti {

using namespace settings;

namespace {

const CallText::Entry kEntries[] = {
    {kGetSetting, &CallText::Arguments<&ISettings::getSetting>, &CallText::Result<&ISettings::getSetting>},
    {kSetSetting, &CallText::Arguments<&ISettings::setSetting>, &CallText::Result<&ISettings::setSetting>},
    {kGetPossibleValues, &CallText::Arguments<&ISettings::getPossibleValues>,
     &CallText::Result<&ISettings::getPossibleValues>},
};

}  // namespace

// Ids 29 and 30 are passed separately because the table holds only the ISettings methods, 31 to
// 33.
const CallText::Interface kSettingsCalls{"Settings", kReleaseId, kAddReferenceId, kEntries,
                                         sizeof kEntries / sizeof kEntries[0]};

}  // namespace zam::iface::accounti
