#ifndef ACCOUNTI_SRC_SETTINGITEMIMPL_H
#define ACCOUNTI_SRC_SETTINGITEMIMPL_H

#include <cstddef>

#include "ImplAccess.h"
#include "ImplAllocation.h"
#include "InlineText.h"
#include "accounti/SettingItem.h"

namespace zam::iface::accounti {

// The fields of a SettingItem; only SettingItem.cpp and the codec see them. The field names
// are the ones the module's contract gives them. Keys such as "printer.setting.42" and most
// values fit the room each text has in place, so an item is one allocation.
class SettingItemImpl {
 public:
  // Provided, not defaulted: a new item (each element of a decoded list) would otherwise be
  // zeroed whole, the texts' unused room included, before its constructor runs.
  SettingItemImpl() {}
  SettingItemImpl(const SettingItemImpl&) = default;
  SettingItemImpl& operator=(const SettingItemImpl&) = default;
  virtual ~SettingItemImpl() = default;

  static constexpr std::size_t kTextRoom = 40;

  internal::InlineText<kTextRoom> key;
  internal::InlineText<kTextRoom> value;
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
