#ifndef ACCOUNTI_ACCOUNTINGBEHAVIORMARSHALLER_H
#define ACCOUNTI_ACCOUNTINGBEHAVIORMARSHALLER_H

#include "accounti/AccountingBehavior.h"
#include "accounti/EnumMarshaller.h"

namespace zam::iface::accounti {

// The wire form of a AccountingBehavior: its value as 4 bytes, least significant first, never checked.
class ACCOUNTI_API AccountingBehaviorMarshaller : public EnumMarshaller<AccountingBehavior> {};

template <> struct CodecOf<AccountingBehavior> { using type = AccountingBehaviorMarshaller; };

}  // namespace zam::iface::accounti

#endif  // ACCOUNTI_ACCOUNTINGBEHAVIORMARSHALLER_H
