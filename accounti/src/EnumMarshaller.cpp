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

// The enumerations have no export mark of their own, and clang hides an instantiation over a
// hidden type whatever the template says; the mark on each instantiation keeps them exported.
template class ACCOUNTI_API EnumMarshaller<Result>;
template class ACCOUNTI_API EnumMarshaller<DeleteResult>;
template class ACCOUNTI_API EnumMarshaller<AccountingBehavior>;

}  // namespace zam::iface::accounti
