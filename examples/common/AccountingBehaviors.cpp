/*
 * Lists the accounting behaviours and finds one by a typed name. The lookup walks the same list
 * that callers use to validate a value, so a behaviour added there becomes both valid and
 * nameable.
 */
#include "AccountingBehaviors.h"

#include <accounti/ToString.h>

#include <cctype>

namespace accounti_examples {

namespace accounti = zam::iface::accounti;

namespace {

constexpr char kPrefix[] = "ACCOUNTINGBEHAVIOR_";

bool SameLetters(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // toupper is undefined for a negative char, hence the casts.
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

}  // namespace

const std::vector<accounti::AccountingBehavior>& AllAccountingBehaviors() {
  static const std::vector<accounti::AccountingBehavior> all = {
      accounti::ACCOUNTINGBEHAVIOR_UNKNOWN, accounti::ACCOUNTINGBEHAVIOR_DISABLED,
      accounti::ACCOUNTINGBEHAVIOR_INTERACTIVE, accounti::ACCOUNTINGBEHAVIOR_FIXED};
  return all;
}

std::optional<accounti::AccountingBehavior> AccountingBehaviorNamed(const std::string& name) {
  for (accounti::AccountingBehavior behavior : AllAccountingBehaviors()) {
    std::string full = accounti::ToString(behavior);
    // rfind from position 0 can match only at the start. sizeof counts the closing zero, so 19
    // characters are dropped: "ACCOUNTINGBEHAVIOR_FIXED" leaves "FIXED".
    std::string brief = full.rfind(kPrefix, 0) == 0 ? full.substr(sizeof kPrefix - 1) : full;
    if (SameLetters(name, full) || SameLetters(name, brief)) return behavior;
  }
  return std::nullopt;
}

}  // namespace accounti_examples
