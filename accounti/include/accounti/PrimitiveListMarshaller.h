#ifndef ACCOUNTI_PRIMITIVELISTMARSHALLER_H
#define ACCOUNTI_PRIMITIVELISTMARSHALLER_H

#include <string>
#include <vector>

#include "accounti/CodecOf.h"
#include "accounti/ListMarshaller.h"
#include "accounti/PrimitiveMarshaller.h"

namespace zam::iface::accounti {

// PrimitiveListMarshaller<T>: the wire form of a std::vector of int, long long, double or
// std::string, the list<T> of any module's description (each element at least 4 bytes, as
// ListMarshaller's decoding counts on): the count, then each element in
// PrimitiveMarshaller<T>'s form (see ListMarshaller). Instantiated in the library for each T.
template <class T>
class ACCOUNTI_API PrimitiveListMarshaller : public ListMarshaller<std::vector<T>, PrimitiveMarshaller<T>> {};

template <> struct CodecOf<std::vector<int>> { using type = PrimitiveListMarshaller<int>; };
template <> struct CodecOf<std::vector<long long>> { using type = PrimitiveListMarshaller<long long>; };
template <> struct CodecOf<std::vector<double>> { using type = PrimitiveListMarshaller<double>; };
template <> struct CodecOf<std::vector<std::string>> { using type = PrimitiveListMarshaller<std::string>; };

}  // namespace zam::iface::accounti

#endif  // ACCOUNTI_PRIMITIVELISTMARSHALLER_H
