#ifndef ACCOUNTI_SETTINGITEMSMARSHALLER_H
#define ACCOUNTI_SETTINGITEMSMARSHALLER_H

#include <vector>

#include "accounti/CodecOf.h"
#include "accounti/ListMarshaller.h"
#include "accounti/SettingItem.h"
#include "accounti/SettingItemMarshaller.h"

namespace zam::iface::accounti {

// The wire form of a list of SettingItem: the count, then each item in SettingItemMarshaller's form.
class ACCOUNTI_API SettingItemsMarshaller : public ListMarshaller<std::vector<SettingItem>, SettingItemMarshaller> {};

template <> struct CodecOf<std::vector<SettingItem>> { using type = SettingItemsMarshaller; };

}  // namespace zam::iface::accounti

#endif  // ACCOUNTI_SETTINGITEMSMARSHALLER_H
