#ifndef ACCOUNTI_SRC_SETTINGITEMIMPL_H
#define ACCOUNTI_SRC_SETTINGITEMIMPL_H

#include <string>

namespace zam::iface::accounti {

// The fields of a SettingItem; only SettingItem.cpp sees them. The field names are the ones
// the module's contract gives them.
class SettingItemImpl {
 public:
  SettingItemImpl() = default;
  SettingItemImpl(const SettingItemImpl&) = default;
  SettingItemImpl& operator=(const SettingItemImpl&) = default;
  virtual ~SettingItemImpl() = default;

  std::string key;
  std::string value;
};

}  // namespace zam::iface::accounti

#endif  // ACCOUNTI_SRC_SETTINGITEMIMPL_H
