#ifndef ACCOUNTI_SRC_PROXYCALL_H
#define ACCOUNTI_SRC_PROXYCALL_H

#include <climits>
#include <stdexcept>
#include <string>
#include <type_traits>

#include <ipc2/MalformedMessage.h>
#include <ipc2/RemoteError.h>

#include "RequestHeader.h"
#include "accounti/CodecOf.h"
#include "accounti/ProxyBase.h"

namespace zam::iface::accounti {

template <class R, class... Args>
R ProxyBase::Call(const MethodInfo& method, const Args&... args) {
  std::shared_ptr<zam::proglibs::ipc2::ByteStream> reply;
  try {
    // Summed wide, so that arguments too large for one message fail here instead of wrapping.
    long long size = kRequestHeaderSize;
    ((size += CodecFor<Args>::SizeOf(args)), ...);
    if (size > INT_MAX) throw std::length_error("a request of " + std::to_string(size) + " bytes has no wire form");

    std::shared_ptr<zam::proglibs::ipc2::ByteStream> request = connection_->Allocate(static_cast<int>(size));
    WriteRequestHeader(request, objectId_, moduleId_, method.id, connection_);
    (CodecFor<Args>::Encode(request, args, connection_), ...);
    reply = connection_->Send(std::move(request), true);
  } catch (const zam::proglibs::ipc2::RemoteError& failure) {
    if (!failure.Reported()) ReportCallFailed(method, failure.what());
    return R();
  } catch (const std::logic_error& failure) {
    // The request could not be made or sent (beyond the frame limit, an empty reference); the
    // connection stays as it was.
    ReportCallFailed(method, failure.what());
    return R();
  }

  if constexpr (std::is_void_v<R>) {
    connection_->Free(std::move(reply));
  } else {
    R result{};
    if (reply) {
      try {
        result = CodecFor<R>::Decode(reply, connection_);
      } catch (const zam::proglibs::ipc2::MalformedMessage& failure) {
        ReportCallFailed(method, failure.what());
        result = R();
      } catch (const std::logic_error& failure) {
        ReportCallFailed(method, failure.what());
        result = R();
      }
    } else {
      ReportConnectionLost(method);
    }
    connection_->Free(std::move(reply));
    return result;
  }
}

}  // namespace zam::iface::accounti

#endif  // ACCOUNTI_SRC_PROXYCALL_H
