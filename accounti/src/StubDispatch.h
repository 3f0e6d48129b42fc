#ifndef ACCOUNTI_SRC_STUBDISPATCH_H
#define ACCOUNTI_SRC_STUBDISPATCH_H

#include <cstddef>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>

#include <ipc2/ByteStream.h>
#include <ipc2/ConnectionHandler.h>

#include "Report.h"
#include "accounti/CodecOf.h"
#include "accounti/StubBase.h"

namespace zam::iface::accounti {

namespace detail {

template <class Method>
struct MethodTraits;

template <class I, class R, class... A>
struct MethodTraits<R (I::*)(A...)> {
  using Interface = I;
};

template <class T>
struct IsReference : std::false_type {};
template <class T>
struct IsReference<std::shared_ptr<T>> : std::true_type {};

// Serves one call of Method: each argument is decoded into a local of its own step, in
// declaration order, so that the decoded values are destroyed in the reverse order once the
// reply is built (the last argument first), as locals are. Its report carries Module.
template <auto Method, const char* Module, class I, class R, class... A>
struct Invocation {
  using Stream = std::shared_ptr<zam::proglibs::ipc2::ByteStream>;
  using Connection = std::shared_ptr<zam::proglibs::ipc2::ConnectionHandler>;

  template <std::size_t K, class... Decoded>
  static Stream Step(const StubDescriptor& stub, const MethodInfo& method, const std::shared_ptr<I>& implementation,
                     Stream& request, const Connection& connection, Decoded&... decoded) {
    if constexpr (K == sizeof...(A)) {
      // The request goes back before the implementation runs, which may take long.
      connection->Free(std::move(request));
      if constexpr (std::is_void_v<R>) {
        ((*implementation).*Method)(decoded...);
        return connection->Allocate(0);
      } else {
        R result = ((*implementation).*Method)(decoded...);
        if constexpr (IsReference<R>::value) {
          if (!result) {
            // An empty reference has no wire form: the caller gets an empty one, and this end
            // says which method gave none.
            std::string text = std::string("'") + stub.typeName + "." + method.name +
                               "' returned an empty reference; the caller gets an empty reference";
            ACCOUNTI_MODULE_REPORT_FATAL(Module, stub.path, stub.receiveFunction, "%s", text.c_str());
            return nullptr;
          }
        }
        Stream reply = connection->Allocate(CodecFor<R>::SizeOf(result));
        CodecFor<R>::Encode(reply, result, connection);
        return reply;
      }
    } else {
      using Argument = std::decay_t<std::tuple_element_t<K, std::tuple<A...>>>;
      Argument value = CodecFor<Argument>::Decode(request, connection);
      return Step<K + 1>(stub, method, implementation, request, connection, decoded..., value);
    }
  }
};

template <auto Method, const char* Module, class I, class R, class... A>
std::shared_ptr<zam::proglibs::ipc2::ByteStream> Serve(R (I::*)(A...), const StubDescriptor& stub,
                                                       const MethodInfo& method, const std::shared_ptr<I>& implementation,
                                                       std::shared_ptr<zam::proglibs::ipc2::ByteStream> request,
                                                       const std::shared_ptr<zam::proglibs::ipc2::ConnectionHandler>& connection) {
  return Invocation<Method, Module, I, R, A...>::template Step<0>(stub, method, implementation, request, connection);
}

}  // namespace detail

// Dispatch<&IFoo::bar>: the method-table function of one interface method. It decodes the
// arguments with the codecs of the method's parameter types, frees the request, calls the
// implementation, and encodes the result into a reply of exactly its size (empty for void).
// An empty reference as the result is reported under the module name Module (the generated
// stub's module: accounti's by default), and refused with an empty reply pointer.
template <auto Method, const char* Module = kModuleName>
std::shared_ptr<zam::proglibs::ipc2::ByteStream> Dispatch(
    const StubDescriptor& stub, const MethodInfo& method,
    const std::shared_ptr<typename detail::MethodTraits<decltype(Method)>::Interface>& implementation,
    std::shared_ptr<zam::proglibs::ipc2::ByteStream> request,
    const std::shared_ptr<zam::proglibs::ipc2::ConnectionHandler>& connection) {
  return detail::Serve<Method, Module>(Method, stub, method, implementation, std::move(request), connection);
}

}  // namespace zam::iface::accounti

#endif  // ACCOUNTI_SRC_STUBDISPATCH_H
