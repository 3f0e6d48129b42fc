#ifndef ACCOUNTI_ACCOUNTINGBEHAVIOR_H
#define ACCOUNTI_ACCOUNTINGBEHAVIOR_H

namespace zam::iface::accounti {

// Travels as a 32-bit signed integer; a variable may hold, and the wire carries unchanged, any
// value, also one without a member.
enum AccountingBehavior : int {
  ACCOUNTINGBEHAVIOR_UNKNOWN = 0,
  ACCOUNTINGBEHAVIOR_DISABLED = 1,
  ACCOUNTINGBEHAVIOR_INTERACTIVE = 2,
  ACCOUNTINGBEHAVIOR_FIXED = 3,
};

}  // namespace zam::iface::accounti

#endif  // ACCOUNTI_ACCOUNTINGBEHAVIOR_H
