#ifndef ACCOUNTI_SETTINGITEMMARSHALLER_H
#define ACCOUNTI_SETTINGITEMMARSHALLER_H

#include <string>

#include "accounti/CodecOf.h"
#include "accounti/PrimitiveMarshaller.h"
#include "accounti/RecordMarshaller.h"
#include "accounti/SettingItem.h"

namespace zam::iface::accounti {

// The wire form of a SettingItem: key, then value, each as a text (length and bytes).
class ACCOUNTI_API SettingItemMarshaller
    : public RecordMarshaller<
          SettingItem,
          RecordField<PrimitiveMarshaller<std::string>, &SettingItem::getKey, &SettingItem::setKey>,
          RecordField<PrimitiveMarshaller<std::string>, &SettingItem::getValue, &SettingItem::setValue>> {};

template <> struct CodecOf<SettingItem> { using type = SettingItemMarshaller; };

}  // namespace zam::iface::accounti

#endif  // ACCOUNTI_SETTINGITEMMARSHALLER_H
