#ifndef ACCOUNTSETTINGS_ACCOUNTSETTINGS_H
#define ACCOUNTSETTINGS_ACCOUNTSETTINGS_H

// accountsettings: the accounting values that the accounti interfaces carry, in namespace
// zam::iface::accountsettings.
#include "accountsettings/AccountingStruct.h"
#include "accountsettings/AccountingStructMarshaller.h"
#include "accountsettings/Api.h"
#include "accountsettings/SubmitterInfo.h"
#include "accountsettings/SubmitterInfoMarshaller.h"

#endif  // ACCOUNTSETTINGS_ACCOUNTSETTINGS_H
