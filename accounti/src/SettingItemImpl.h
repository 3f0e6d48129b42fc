#ifndef ACCOUNTI_SRC_SETTINGITEMIMPL_H
#define ACCOUNTI_SRC_SETTINGITEMIMPL_H

#include <string>

#include "ImplAccess.h"
#include "ImplAllocation.h"
#include "accounti/SettingItem.h"

namespace zam::iface::accounti {

// The fields of a SettingItem; only SettingItem.cpp and the codec see them. The field names
// are the ones the module's contract gives them.
class SettingItemImpl {
 public:
  SettingItemImpl() = default;
  SettingItemImpl(const SettingItemImpl&) = default;
  SettingItemImpl& operator=(const SettingItemImpl&) = default;
  virtual ~SettingItemImpl() = default;

  std::string key;
  std::string value;
};

namespace internal {

// The fields that the codec reads and fills in place of the getters' copies.
template <>
struct LentField<&SettingItem::getKey> {
  static constexpr auto kMember = &SettingItemImpl::key;
};
template <>
struct LentField<&SettingItem::getValue> {
  static constexpr auto kMember = &SettingItemImpl::value;
};

}  // namespace internal

}  // namespace zam::iface::accounti

#endif  // ACCOUNTI_SRC_SETTINGITEMIMPL_H
