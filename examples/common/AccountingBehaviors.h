#ifndef ACCOUNTI_EXAMPLES_ACCOUNTINGBEHAVIORS_H
#define ACCOUNTI_EXAMPLES_ACCOUNTINGBEHAVIORS_H

#include <accounti/AccountingBehavior.h>

#include <optional>
#include <string>
#include <vector>

namespace accounti_examples {

// Every member of AccountingBehavior, in value order.
const std::vector<zam::iface::accounti::AccountingBehavior>& AllAccountingBehaviors();

// The member named name, in any case: its text form ("ACCOUNTINGBEHAVIOR_FIXED") or the part
// after "ACCOUNTINGBEHAVIOR_" ("fixed"); none for any other text. Unlike the module's
// FromString it makes no report, so a typing error of a user stays the program's.
std::optional<zam::iface::accounti::AccountingBehavior> AccountingBehaviorNamed(const std::string& name);

}  // namespace accounti_examples

#endif  // ACCOUNTI_EXAMPLES_ACCOUNTINGBEHAVIORS_H
