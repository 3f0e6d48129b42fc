#include "accounti/ServerSessionMarshaller.h"

#include "ReferenceCodec.h"
#include "accounti/ServerSessionProxy.h"
#include "accounti/ServerSessionStub.h"

namespace zam::iface::accounti {

namespace ipc2 = zam::proglibs::ipc2;

namespace {

struct ServerSessionReference {
  using Interface = IServerSession;
  using Stub = ServerSessionStub;
  using Proxy = ServerSessionProxy;
  static constexpr char kTypeName[] = "ServerSession";
  static constexpr bool kHomeIsServer = true;
  static constexpr char kPath[] = "src\\ServerSessionMarshaller.cpp";
  static constexpr char kDecodeFunction[] = "zam::iface::accounti::ServerSessionMarshaller::Decode";
  static constexpr char kDecodeFailure[] = "Failed to decode ServerSession";
};

using Reference = ReferenceCodec<ServerSessionReference>;

}  // namespace

int ServerSessionMarshaller::SizeOf(std::shared_ptr<IServerSession> reference) { return Reference::SizeOf(reference); }

void ServerSessionMarshaller::Encode(std::shared_ptr<ipc2::ByteStream> stream, std::shared_ptr<IServerSession> reference,
                                     std::shared_ptr<ipc2::ConnectionHandler> connection) {
  Reference::Encode(stream, reference, connection);
}

std::shared_ptr<IServerSession> ServerSessionMarshaller::Decode(std::shared_ptr<ipc2::ByteStream> stream,
                                                               std::shared_ptr<ipc2::ConnectionHandler> connection) {
  return Reference::Decode(stream, connection);
}

}  // namespace zam::iface::accounti
