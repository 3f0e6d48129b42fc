#ifndef ACCOUNTI_SRC_IMPLACCESS_H
#define ACCOUNTI_SRC_IMPLACCESS_H

namespace zam::iface::accounti::internal {

// ImplAccess: the codec's way to the fields of a value class (SettingItem, PossibleValues), so
// that encoding reads them in place and decoding fills them in place, where the public getters
// and setters would copy each field once more. Each value class names it a friend.
struct ImplAccess {
  template <class Value>
  static const auto& Of(const Value& value) {
    return *value.impl_;
  }
  template <class Value>
  static auto& Of(Value& value) {
    return *value.impl_;
  }
};

// LentField<Getter>::kMember: the member of the Impl of which Getter returns a copy. Each
// value class's Impl header names its fields, beside their definition.
template <auto Getter>
struct LentField;

}  // namespace zam::iface::accounti::internal

#endif  // ACCOUNTI_SRC_IMPLACCESS_H
