#ifndef ACCOUNTI_DELETERESULTMARSHALLER_H
#define ACCOUNTI_DELETERESULTMARSHALLER_H

#include "accounti/DeleteResult.h"
#include "accounti/EnumMarshaller.h"

namespace zam::iface::accounti {

// The wire form of a DeleteResult: its value as 4 bytes, least significant first, never checked.
class ACCOUNTI_API DeleteResultMarshaller : public EnumMarshaller<DeleteResult> {};

template <> struct CodecOf<DeleteResult> { using type = DeleteResultMarshaller; };

}  // namespace zam::iface::accounti

#endif  // ACCOUNTI_DELETERESULTMARSHALLER_H
