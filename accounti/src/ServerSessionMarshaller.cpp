/*
 * Supplies what the shared reference codec needs to carry IServerSession references over a
 * connection, then instantiates the codec for that interface.
 */
#include "accounti/ServerSessionMarshaller.h"

#include "ReferenceCodec.h"
#include "accounti/ServerSessionProxy.h"
#include "accounti/ServerSessionStub.h"

namespace zam::iface::accounti {

template <>
struct ReferenceTraits<IServerSession> {
  using Stub = ServerSessionStub;
  using Proxy = ServerSessionProxy;
  static constexpr char kTypeName[] = "ServerSession";
  // On the server an outgoing reference becomes a stub's id; on the client it must already be a
  // ServerSessionProxy.
  static constexpr bool kHomeIsServer = true;
  static constexpr char kPath[] = "src\\ServerSessionMarshaller.cpp";
  static constexpr char kDecodeFunction[] = "zam::iface::accounti::ServerSessionMarshaller::Decode";
  static constexpr char kDecodeFailure[] = "Failed to decode ServerSession";
};

template class ReferenceMarshaller<IServerSession>;

}  // namespace zam::iface::accounti
