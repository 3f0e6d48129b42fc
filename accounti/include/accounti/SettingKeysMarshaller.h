#ifndef ACCOUNTI_SETTINGKEYSMARSHALLER_H
#define ACCOUNTI_SETTINGKEYSMARSHALLER_H

#include <string>

#include "accounti/CodecOf.h"
#include "accounti/ListMarshaller.h"
#include "accounti/PrimitiveMarshaller.h"
#include "accounti/SettingKeys.h"

namespace zam::iface::accounti {

// The wire form of SettingKeys: the count, then each key as a text.
class ACCOUNTI_API SettingKeysMarshaller : public ListMarshaller<SettingKeys, PrimitiveMarshaller<std::string>> {};

template <> struct CodecOf<SettingKeys> { using type = SettingKeysMarshaller; };

}  // namespace zam::iface::accounti

#endif  // ACCOUNTI_SETTINGKEYSMARSHALLER_H
