#ifndef ACCOUNTI_SRC_STUBDISPATCH_H
#define ACCOUNTI_SRC_STUBDISPATCH_H

#include <memory>
#include <tuple>
#include <type_traits>

#include <ipc2/ByteStream.h>
#include <ipc2/ConnectionHandler.h>

#include "accounti/CodecOf.h"

namespace zam::iface::accounti {

namespace detail {

template <class Method>
struct MethodTraits;

template <class I, class R, class... A>
struct MethodTraits<R (I::*)(A...)> {
  using Interface = I;
};

template <auto Method, class I, class R, class... A>
std::shared_ptr<zam::proglibs::ipc2::ByteStream> Serve(R (I::*)(A...), const std::shared_ptr<I>& implementation,
                                                       std::shared_ptr<zam::proglibs::ipc2::ByteStream> request,
                                                       std::shared_ptr<zam::proglibs::ipc2::ConnectionHandler> connection) {
  // Braced initialisation decodes the arguments in declaration order.
  std::tuple<std::decay_t<A>...> arguments{CodecFor<std::decay_t<A>>::Decode(request, connection)...};
  // The request goes back before the implementation runs, which may take long.
  connection->Free(std::move(request));
  auto call = [&implementation](auto&... values) { return ((*implementation).*Method)(values...); };
  if constexpr (std::is_void_v<R>) {
    std::apply(call, arguments);
    return connection->Allocate(0);
  } else {
    R result = std::apply(call, arguments);
    std::shared_ptr<zam::proglibs::ipc2::ByteStream> reply = connection->Allocate(CodecFor<R>::SizeOf(result));
    CodecFor<R>::Encode(reply, result, connection);
    return reply;
  }
}

}  // namespace detail

// Dispatch<&IFoo::bar>: the method-table function of one interface method. It decodes the
// arguments with the codecs of the method's parameter types, frees the request, calls the
// implementation, and encodes the result into a reply of exactly its size (empty for void).
template <auto Method>
std::shared_ptr<zam::proglibs::ipc2::ByteStream> Dispatch(
    const std::shared_ptr<typename detail::MethodTraits<decltype(Method)>::Interface>& implementation,
    std::shared_ptr<zam::proglibs::ipc2::ByteStream> request,
    std::shared_ptr<zam::proglibs::ipc2::ConnectionHandler> connection) {
  return detail::Serve<Method>(Method, implementation, std::move(request), std::move(connection));
}

}  // namespace zam::iface::accounti

#endif  // ACCOUNTI_SRC_STUBDISPATCH_H
