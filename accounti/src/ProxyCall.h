#ifndef ACCOUNTI_SRC_PROXYCALL_H
#define ACCOUNTI_SRC_PROXYCALL_H

#include <climits>
#include <stdexcept>
#include <type_traits>

#include "RequestHeader.h"
#include "accounti/CodecOf.h"
#include "accounti/ProxyBase.h"

namespace zam::iface::accounti {

template <class R, class... Args>
R ProxyBase::Call(const MethodInfo& method, const Args&... args) {
  // Summed wide, so that arguments too large for one message fail here instead of wrapping.
  long long size = kRequestHeaderSize;
  ((size += CodecFor<Args>::SizeOf(args)), ...);
  if (size > INT_MAX) throw std::length_error(std::string("request too large for ") + method.name);

  std::shared_ptr<zam::proglibs::ipc2::ByteStream> request = connection_->Allocate(static_cast<int>(size));
  WriteRequestHeader(request, objectId_, moduleId_, method.id, connection_);
  (CodecFor<Args>::Encode(request, args, connection_), ...);
  std::shared_ptr<zam::proglibs::ipc2::ByteStream> reply = connection_->Send(std::move(request), true);

  if constexpr (std::is_void_v<R>) {
    connection_->Free(std::move(reply));
  } else {
    R result{};
    if (reply) {
      result = CodecFor<R>::Decode(reply, connection_);
    } else {
      ReportConnectionLost(method);
    }
    connection_->Free(std::move(reply));
    return result;
  }
}

}  // namespace zam::iface::accounti

#endif  // ACCOUNTI_SRC_PROXYCALL_H
