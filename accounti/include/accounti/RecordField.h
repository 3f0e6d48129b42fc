#ifndef ACCOUNTI_RECORDFIELD_H
#define ACCOUNTI_RECORDFIELD_H

#include "accounti/Api.h"

namespace zam::iface::accounti {

// RecordField<Codec, Get, Set>: one field of a value class as RecordMarshaller sees it, named
// by its getter Get and setter Set and carried in Codec's wire form. The codec reads and fills
// the member behind Get and Set in place, without their copies.
// Marked for export: as a template argument of an exported marshaller it must not hide it.
template <class Codec, auto Get, auto Set>
struct ACCOUNTI_API RecordField {
  using FieldCodec = Codec;
  static constexpr auto kGet = Get;
  static constexpr auto kSet = Set;
};

}  // namespace zam::iface::accounti

#endif  // ACCOUNTI_RECORDFIELD_H
