#ifndef ACCOUNTI_RESULTMARSHALLER_H
#define ACCOUNTI_RESULTMARSHALLER_H

#include "accounti/Result.h"
#include "accounti/EnumMarshaller.h"

namespace zam::iface::accounti {

// The wire form of a Result: its value as 4 bytes, least significant first, never checked.
class ACCOUNTI_API ResultMarshaller : public EnumMarshaller<Result> {};

template <> struct CodecOf<Result> { using type = ResultMarshaller; };

}  // namespace zam::iface::accounti

#endif  // ACCOUNTI_RESULTMARSHALLER_H
