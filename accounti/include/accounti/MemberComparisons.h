#ifndef ACCOUNTI_MEMBERCOMPARISONS_H
#define ACCOUNTI_MEMBERCOMPARISONS_H

#include <type_traits>

namespace zam::iface::accounti {

// MemberComparisons<T>: a value class that specialises this to true gets the six comparison
// operators, all defined through its members equals and lessThan alone, so that == and < can
// never disagree with the members (nor with each other) for any class of the module.
template <class T>
struct MemberComparisons : std::false_type {};

template <class T>
using IfMemberComparisons = std::enable_if_t<MemberComparisons<T>::value, bool>;

template <class T>
IfMemberComparisons<T> operator==(const T& a, const T& b) {
  return a.equals(b);
}

template <class T>
IfMemberComparisons<T> operator!=(const T& a, const T& b) {
  return !(a == b);
}

template <class T>
IfMemberComparisons<T> operator<(const T& a, const T& b) {
  return a.lessThan(b);
}

template <class T>
IfMemberComparisons<T> operator>(const T& a, const T& b) {
  return b < a;
}

template <class T>
IfMemberComparisons<T> operator<=(const T& a, const T& b) {
  return !(b < a);
}

template <class T>
IfMemberComparisons<T> operator>=(const T& a, const T& b) {
  return !(a < b);
}

}  // namespace zam::iface::accounti

#endif  // ACCOUNTI_MEMBERCOMPARISONS_H
