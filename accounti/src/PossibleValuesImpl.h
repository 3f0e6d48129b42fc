#ifndef ACCOUNTI_SRC_POSSIBLEVALUESIMPL_H
#define ACCOUNTI_SRC_POSSIBLEVALUESIMPL_H

#include <vector>

#include "accounti/SettingKeys.h"
#include "accounti/SettingValues.h"

#include "ImplAccess.h"
#include "ImplAllocation.h"
#include "accounti/PossibleValues.h"

namespace zam::iface::accounti {

// The fields of a PossibleValues; only PossibleValues.cpp and the codec see them. The field
// names are the ones the module's contract gives them.
class PossibleValuesImpl {
 public:
  PossibleValuesImpl() = default;
  PossibleValuesImpl(const PossibleValuesImpl&) = default;
  PossibleValuesImpl& operator=(const PossibleValuesImpl&) = default;
  virtual ~PossibleValuesImpl() = default;

  SettingKeys sub_keys;
  std::vector<SettingValues> values;
};

namespace internal {

// The fields that the codec reads and fills in place of the getters' copies.
template <>
struct LentField<&PossibleValues::getSubKeys> {
  static constexpr auto kMember = &PossibleValuesImpl::sub_keys;
};
template <>
struct LentField<&PossibleValues::getValues> {
  static constexpr auto kMember = &PossibleValuesImpl::values;
};

}  // namespace internal

}  // namespace zam::iface::accounti

#endif  // ACCOUNTI_SRC_POSSIBLEVALUESIMPL_H
