#ifndef ACCOUNTI_POSSIBLEVALUES_H
#define ACCOUNTI_POSSIBLEVALUES_H

#include <iosfwd>
#include <string>
#include <vector>

#include "accounti/Api.h"
#include "accounti/ImplHolder.h"
#include "accounti/MemberComparisons.h"
#include "accounti/SettingKeys.h"
#include "accounti/SettingValues.h"

namespace zam::iface::accounti {

class PossibleValuesImpl;

// PossibleValues: what a setting may take, its sub keys and, for them, lists of values. A plain
// value: copies are deep and fully independent; distinct objects may be used on different
// threads at once, and one object may be read on several threads at once. A moved-from object
// may only be destroyed, assigned or copied.
// Order: by sub keys, then by values, each as a list compared element by element; == and the
// other operators (MemberComparisons.h) follow equals and lessThan.
class ACCOUNTI_API PossibleValues {
 public:
  PossibleValues();
  PossibleValues(const PossibleValues& other);
  PossibleValues(PossibleValues&& other) noexcept;
  ~PossibleValues();
  PossibleValues& operator=(const PossibleValues& other);
  PossibleValues& operator=(PossibleValues&& other) noexcept;

  SettingKeys getSubKeys() const;
  std::vector<SettingValues> getValues() const;
  void setSubKeys(const SettingKeys& subKeys);
  void setValues(const std::vector<SettingValues>& values);

  bool equals(const PossibleValues& other) const;
  bool lessThan(const PossibleValues& other) const;
  // "PossibleValues; sub_keys=[k]; values=[[v, w], []]".
  std::string toString() const;

 private:
  friend struct internal::ImplAccess;
  ImplHolder<PossibleValuesImpl> impl_;
};

template <>
struct MemberComparisons<PossibleValues> : std::true_type {};

// Writes toString() of the object.
ACCOUNTI_API std::ostream& operator<<(std::ostream& out, const PossibleValues& possibleValues);

}  // namespace zam::iface::accounti

#endif  // ACCOUNTI_POSSIBLEVALUES_H
