#ifndef ACCOUNTI_SETTINGVALUESLISTMARSHALLER_H
#define ACCOUNTI_SETTINGVALUESLISTMARSHALLER_H

#include <vector>

#include "accounti/CodecOf.h"
#include "accounti/ListMarshaller.h"
#include "accounti/SettingValues.h"
#include "accounti/SettingValuesMarshaller.h"

namespace zam::iface::accounti {

// The wire form of a list of SettingValues: the count, then each list in
// SettingValuesMarshaller's form.
class ACCOUNTI_API SettingValuesListMarshaller
    : public ListMarshaller<std::vector<SettingValues>, SettingValuesMarshaller> {};

template <> struct CodecOf<std::vector<SettingValues>> { using type = SettingValuesListMarshaller; };

}  // namespace zam::iface::accounti

#endif  // ACCOUNTI_SETTINGVALUESLISTMARSHALLER_H
