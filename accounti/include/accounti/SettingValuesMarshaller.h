#ifndef ACCOUNTI_SETTINGVALUESMARSHALLER_H
#define ACCOUNTI_SETTINGVALUESMARSHALLER_H

#include <string>

#include "accounti/CodecOf.h"
#include "accounti/ListMarshaller.h"
#include "accounti/PrimitiveMarshaller.h"
#include "accounti/SettingValues.h"

namespace zam::iface::accounti {

// The wire form of SettingValues: the count, then each value as a text.
class ACCOUNTI_API SettingValuesMarshaller : public ListMarshaller<SettingValues, PrimitiveMarshaller<std::string>> {};

template <> struct CodecOf<SettingValues> { using type = SettingValuesMarshaller; };

}  // namespace zam::iface::accounti

#endif  // ACCOUNTI_SETTINGVALUESMARSHALLER_H
