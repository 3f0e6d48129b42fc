#include "AccountingBehaviors.h"

#include <accounti/ToString.h>

namespace accounti_examples {

namespace accounti = zam::iface::accounti;

const std::vector<accounti::AccountingBehavior>& AllAccountingBehaviors() {
  static const std::vector<accounti::AccountingBehavior> all = {
      accounti::ACCOUNTINGBEHAVIOR_UNKNOWN, accounti::ACCOUNTINGBEHAVIOR_DISABLED,
      accounti::ACCOUNTINGBEHAVIOR_INTERACTIVE, accounti::ACCOUNTINGBEHAVIOR_FIXED};
  return all;
}

std::optional<accounti::AccountingBehavior> AccountingBehaviorNamed(const std::string& name) {
  for (accounti::AccountingBehavior behavior : AllAccountingBehaviors()) {
    if (accounti::ToString(behavior) == name) return behavior;
  }
  return std::nullopt;
}

}  // namespace accounti_examples
