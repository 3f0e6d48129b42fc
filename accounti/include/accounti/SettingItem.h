#ifndef ACCOUNTI_SETTINGITEM_H
#define ACCOUNTI_SETTINGITEM_H

#include <iosfwd>
#include <string>
#include <vector>

#include "accounti/Api.h"
#include "accounti/ImplHolder.h"
#include "accounti/MemberComparisons.h"

namespace zam::iface::accounti {

class SettingItemImpl;

// SettingItem: one setting, a key with its value. A plain value: copies are deep and fully
// independent; distinct objects may be used on different threads at once, and one object may be
// read on several threads at once. A moved-from item may only be destroyed, assigned or copied.
// Order: by key, then by value, bytes compared as unsigned values; == and the other operators
// (MemberComparisons.h) follow equals and lessThan.
class ACCOUNTI_API SettingItem {
 public:
  SettingItem();
  SettingItem(const SettingItem& other);
  SettingItem(SettingItem&& other) noexcept;
  ~SettingItem();
  SettingItem& operator=(const SettingItem& other);
  SettingItem& operator=(SettingItem&& other) noexcept;

  std::string getKey() const;
  std::string getValue() const;
  void setKey(const std::string& key);
  void setValue(const std::string& value);

  bool equals(const SettingItem& other) const;
  bool lessThan(const SettingItem& other) const;
  // "SettingItem; key=<key>; value=<value>", both texts as they are.
  std::string toString() const;

 private:
  friend struct internal::ImplAccess;
  ImplHolder<SettingItemImpl> impl_;
};

template <>
struct MemberComparisons<SettingItem> : std::true_type {};

// Writes toString() of the item.
ACCOUNTI_API std::ostream& operator<<(std::ostream& out, const SettingItem& item);
// "[SettingItem; key=a; value=b, SettingItem; key=c; value=d]".
ACCOUNTI_API std::ostream& operator<<(std::ostream& out, const std::vector<SettingItem>& items);

}  // namespace zam::iface::accounti

#endif  // ACCOUNTI_SETTINGITEM_H
