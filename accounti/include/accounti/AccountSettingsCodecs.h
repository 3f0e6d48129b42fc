#ifndef ACCOUNTI_ACCOUNTSETTINGSCODECS_H
#define ACCOUNTI_ACCOUNTSETTINGSCODECS_H

#include <accountsettings/accountsettings.h>

#include "accounti/CodecOf.h"

namespace zam::iface::accounti {

// The accountsettings values travel in that module's own wire forms.
template <> struct CodecOf<accountsettings::SubmitterInfo> { using type = accountsettings::SubmitterInfoMarshaller; };
template <> struct CodecOf<accountsettings::AccountingStruct> {
  using type = accountsettings::AccountingStructMarshaller;
};

}  // namespace zam::iface::accounti

#endif  // ACCOUNTI_ACCOUNTSETTINGSCODECS_H
