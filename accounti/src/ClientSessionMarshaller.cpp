/*
 * Binds IClientSession to its stub and proxy classes, its type name and the texts for decode
 * failures, then instantiates the generic reference marshaller for it.
 */
#include "accounti/ClientSessionMarshaller.h"

#include "ReferenceCodec.h"
#include "accounti/ClientSessionProxy.h"
#include "accounti/ClientSessionStub.h"

namespace zam::iface::accounti {

// This specialization must come before anything that instantiates the traits for IClientSession,
// including the marshaller at the end.
template <>
struct ReferenceTraits<IClientSession> {
  using Stub = ClientSessionStub;
  using Proxy = ClientSessionProxy;
  static constexpr char kTypeName[] = "ClientSession";
  static constexpr bool kHomeIsServer = false;
  static constexpr char kPath[] = "src\\ClientSessionMarshaller.cpp";
  static constexpr char kDecodeFunction[] = "zam::iface::accounti::ClientSessionMarshaller::Decode";
  static constexpr char kDecodeFailure[] = "Failed to decode ClientSession";
};

template class ReferenceMarshaller<IClientSession>;

}  // namespace zam::iface::accounti
