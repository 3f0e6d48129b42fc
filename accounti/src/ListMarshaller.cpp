/*
 * Turns lists into wire bytes and back for the module's marshallers. SizeOf, Encode and Decode all
 * hand over to one ListForm, built from the list type and its element codec, so the counted size
 * and the written bytes follow the same layout. The bodies live here, so the explicit
 * instantiations at the end supply them to other units.
 */
#include "accounti/ListMarshaller.h"

#include <string>
#include <vector>

#include "PossibleValuesImpl.h"
#include "SettingItemImpl.h"
#include "WireForm.h"
#include "accounti/PrimitiveListMarshaller.h"
#include "accounti/PrimitiveMarshaller.h"
#include "accounti/SettingItemsMarshaller.h"
#include "accounti/SettingKeysMarshaller.h"
#include "accounti/SettingValuesListMarshaller.h"
#include "accounti/SettingValuesMarshaller.h"

namespace zam::iface::accounti {

namespace ipc2 = zam::proglibs::ipc2;

// The connection is used by no list form; it keeps the shape of every marshaller.
template <class List, class ElementCodec>
int ListMarshaller<List, ElementCodec>::SizeOf(const List& list) {
  // ProxyBase::Call allocates a request from such sizes before anything is encoded, so this must
  // use Encode's form.
  return internal::SizeOfValue<internal::ListForm<List, ElementCodec>>(list);
}

template <class List, class ElementCodec>
void ListMarshaller<List, ElementCodec>::Encode(std::shared_ptr<ipc2::ByteStream> stream, const List& list,
                                                std::shared_ptr<ipc2::ConnectionHandler>) {
  // The stream is dereferenced unchecked, so it must not be null.
  internal::EncodeValue<internal::ListForm<List, ElementCodec>>(*stream, list);
}

template <class List, class ElementCodec>
List ListMarshaller<List, ElementCodec>::Decode(std::shared_ptr<ipc2::ByteStream> stream,
                                                std::shared_ptr<ipc2::ConnectionHandler>) {
  return internal::DecodeValue<internal::ListForm<List, ElementCodec>, List>(*stream);
}

template class ListMarshaller<SettingKeys, PrimitiveMarshaller<std::string>>;
template class ListMarshaller<SettingValues, PrimitiveMarshaller<std::string>>;
template class ListMarshaller<std::vector<SettingItem>, SettingItemMarshaller>;
// A list of lists, the form in which PossibleValues carries its values.
template class ListMarshaller<std::vector<SettingValues>, SettingValuesMarshaller>;
// The lists of primitive values any module's interfaces may carry (PrimitiveListMarshaller).
template class ListMarshaller<std::vector<int>, PrimitiveMarshaller<int>>;
template class ListMarshaller<std::vector<long long>, PrimitiveMarshaller<long long>>;
template class ListMarshaller<std::vector<double>, PrimitiveMarshaller<double>>;
// SettingKeys and SettingValues share this codec, so they must stay types distinct from this
// vector: one specialisation cannot be explicitly instantiated twice.
template class ListMarshaller<std::vector<std::string>, PrimitiveMarshaller<std::string>>;

}  // namespace zam::iface::accounti
