#include "accounti/ListMarshaller.h"

#include <algorithm>
#include <string>
#include <vector>

#include "accounti/PrimitiveMarshaller.h"
#include "accounti/SettingItemsMarshaller.h"
#include "accounti/SettingKeysMarshaller.h"
#include "accounti/SettingValuesListMarshaller.h"
#include "accounti/SettingValuesMarshaller.h"

namespace zam::iface::accounti {

namespace ipc2 = zam::proglibs::ipc2;

namespace {

// Every element form of the module begins with a 4-byte length or count, so a message with n
// bytes left holds at most n / 4 more elements, whatever count it announces.
constexpr unsigned int kSmallestElementSize = 4;

}  // namespace

template <class List, class ElementCodec>
int ListMarshaller<List, ElementCodec>::SizeOf(const List& list) {
  int size = PrimitiveMarshaller<int>::SizeOf(0);
  for (const auto& element : list) size += ElementCodec::SizeOf(element);
  return size;
}

template <class List, class ElementCodec>
void ListMarshaller<List, ElementCodec>::Encode(std::shared_ptr<ipc2::ByteStream> stream, const List& list,
                                                std::shared_ptr<ipc2::ConnectionHandler> handler) {
  PrimitiveMarshaller<int>::Encode(stream, static_cast<int>(list.size()), handler);
  for (const auto& element : list) ElementCodec::Encode(stream, element, handler);
}

template <class List, class ElementCodec>
List ListMarshaller<List, ElementCodec>::Decode(std::shared_ptr<ipc2::ByteStream> stream,
                                                std::shared_ptr<ipc2::ConnectionHandler> handler) {
  const int count = PrimitiveMarshaller<int>::Decode(stream, handler);
  List list;
  if (count < 1) return list;
  // The count is the peer's word: 2^31 - 1 announced in an 8-byte message must not set aside
  // room for 2^31 - 1 elements before the bytes run out.
  list.reserve(std::min(static_cast<unsigned int>(count), stream->Remaining() / kSmallestElementSize));
  for (int i = 0; i < count; ++i) list.push_back(ElementCodec::Decode(stream, handler));
  return list;
}

template class ListMarshaller<SettingKeys, PrimitiveMarshaller<std::string>>;
template class ListMarshaller<SettingValues, PrimitiveMarshaller<std::string>>;
template class ListMarshaller<std::vector<SettingItem>, SettingItemMarshaller>;
template class ListMarshaller<std::vector<SettingValues>, SettingValuesMarshaller>;

}  // namespace zam::iface::accounti
