#include "accounti/EnumMarshaller.h"

#include "accounti/PrimitiveMarshaller.h"

namespace zam::iface::accounti {

namespace ipc2 = zam::proglibs::ipc2;

template <class E>
int EnumMarshaller<E>::SizeOf(E) {
  return 4;
}

template <class E>
void EnumMarshaller<E>::Encode(std::shared_ptr<ipc2::ByteStream> stream, E value,
                               std::shared_ptr<ipc2::ConnectionHandler> handler) {
  PrimitiveMarshaller<int>::Encode(std::move(stream), static_cast<int>(value), std::move(handler));
}

template <class E>
E EnumMarshaller<E>::Decode(std::shared_ptr<ipc2::ByteStream> stream, std::shared_ptr<ipc2::ConnectionHandler> handler) {
  return static_cast<E>(PrimitiveMarshaller<int>::Decode(std::move(stream), std::move(handler)));
}

template class EnumMarshaller<Result>;
template class EnumMarshaller<DeleteResult>;
template class EnumMarshaller<AccountingBehavior>;

}  // namespace zam::iface::accounti
