#ifndef ACCOUNTI_TESTS_VALUES_VALUES_H
#define ACCOUNTI_TESTS_VALUES_VALUES_H

#include <string>
#include <vector>

#include <accounti/PossibleValues.h>
#include <accounti/SettingItem.h>

namespace values_test {

inline zam::iface::accounti::SettingItem Item(const std::string& key, const std::string& value) {
  zam::iface::accounti::SettingItem item;
  item.setKey(key);
  item.setValue(value);
  return item;
}

inline zam::iface::accounti::PossibleValues Possible(
    const zam::iface::accounti::SettingKeys& subKeys,
    const std::vector<zam::iface::accounti::SettingValues>& values) {
  zam::iface::accounti::PossibleValues possibleValues;
  possibleValues.setSubKeys(subKeys);
  possibleValues.setValues(values);
  return possibleValues;
}

}  // namespace values_test

#endif  // ACCOUNTI_TESTS_VALUES_VALUES_H
