#include "accounti/SettingItem.h"

#include <ostream>
#include <sstream>
#include <tuple>

#include "SettingItemImpl.h"

namespace zam::iface::accounti {

SettingItem::SettingItem() = default;
SettingItem::SettingItem(const SettingItem& other) = default;
SettingItem::SettingItem(SettingItem&& other) noexcept = default;
SettingItem::~SettingItem() = default;
SettingItem& SettingItem::operator=(const SettingItem& other) = default;
SettingItem& SettingItem::operator=(SettingItem&& other) noexcept = default;

std::string SettingItem::getKey() const { return impl_->key.str(); }
std::string SettingItem::getValue() const { return impl_->value.str(); }
void SettingItem::setKey(const std::string& key) { impl_->key.assign(key); }
void SettingItem::setValue(const std::string& value) { impl_->value.assign(value); }

namespace {

// The fields in the order in which they decide: the key first, then the value. A text compares
// its bytes as unsigned values, which is the order the module promises.
auto Fields(const SettingItemImpl& impl) { return std::tie(impl.key, impl.value); }

}  // namespace

bool SettingItem::equals(const SettingItem& other) const { return Fields(*impl_) == Fields(*other.impl_); }
bool SettingItem::lessThan(const SettingItem& other) const { return Fields(*impl_) < Fields(*other.impl_); }

std::string SettingItem::toString() const {
  std::ostringstream text;
  text << "SettingItem; key=" << impl_->key.view() << "; value=" << impl_->value.view();
  return text.str();
}

std::ostream& operator<<(std::ostream& out, const SettingItem& item) { return out << item.toString(); }

}  // namespace zam::iface::accounti
