#ifndef ACCOUNTI_POSSIBLEVALUESMARSHALLER_H
#define ACCOUNTI_POSSIBLEVALUESMARSHALLER_H

#include "accounti/CodecOf.h"
#include "accounti/PossibleValues.h"
#include "accounti/RecordMarshaller.h"
#include "accounti/SettingKeysMarshaller.h"
#include "accounti/SettingValuesListMarshaller.h"

namespace zam::iface::accounti {

// The wire form of a PossibleValues: sub_keys as SettingKeys, then values as a list of
// SettingValues.
class ACCOUNTI_API PossibleValuesMarshaller
    : public RecordMarshaller<
          PossibleValues,
          RecordField<SettingKeysMarshaller, &PossibleValues::getSubKeys, &PossibleValues::setSubKeys>,
          RecordField<SettingValuesListMarshaller, &PossibleValues::getValues, &PossibleValues::setValues>> {};

template <> struct CodecOf<PossibleValues> { using type = PossibleValuesMarshaller; };

}  // namespace zam::iface::accounti

#endif  // ACCOUNTI_POSSIBLEVALUESMARSHALLER_H
