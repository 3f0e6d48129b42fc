#ifndef ACCOUNTI_SRC_POSSIBLEVALUESIMPL_H
#define ACCOUNTI_SRC_POSSIBLEVALUESIMPL_H

#include <vector>

#include "accounti/SettingKeys.h"
#include "accounti/SettingValues.h"

namespace zam::iface::accounti {

// The fields of a PossibleValues; only PossibleValues.cpp sees them. The field names are the
// ones the module's contract gives them.
class PossibleValuesImpl {
 public:
  PossibleValuesImpl() = default;
  PossibleValuesImpl(const PossibleValuesImpl&) = default;
  PossibleValuesImpl& operator=(const PossibleValuesImpl&) = default;
  virtual ~PossibleValuesImpl() = default;

  SettingKeys sub_keys;
  std::vector<SettingValues> values;
};

}  // namespace zam::iface::accounti

#endif  // ACCOUNTI_SRC_POSSIBLEVALUESIMPL_H
