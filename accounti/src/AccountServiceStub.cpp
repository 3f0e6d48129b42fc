/*
 * Serves IAccountService requests on the server. StubBase::Receive reads the method id and passes
 * it to Serve, which scans kEntries for the first row with that id and calls its function. The
 * handshake has its own function because its reply holds two values and it calls no interface
 * method.
 */
#include "accounti/AccountServiceStub.h"

#include <string>

#include "AccountServiceMethods.h"
#include "StubDispatch.h"
#include "accounti/AccountServiceMarshaller.h"
#include "accounti/ClientSessionMarshaller.h"
#include "accounti/PrimitiveMarshaller.h"
#include "accounti/ServerSessionMarshaller.h"
#include "accounti/SettingsMarshaller.h"

namespace zam::iface::accounti {

namespace ipc2 = zam::proglibs::ipc2;
using namespace account_service;

namespace {

// The server's version, which a connecting client compares with its own.
const std::string kServerVersion = "1.0.0";

const StubDescriptor kDescriptor{
    "AccountService",
    "zam::iface::accounti::AccountServiceStub::Receive",
    "zam::iface::accounti::AccountServiceStub::DecreaseReferenceCount",
    "src\\AccountServiceStub.cpp",
    kReleaseId,
    kAddReferenceId,
};

// The handshake's reply: the root object's reference, then the server's version.
std::shared_ptr<ipc2::ByteStream> AnswerHandshake(const StubDescriptor&, const MethodInfo&,
                                                  const std::shared_ptr<IAccountService>& implementation,
                                                  std::shared_ptr<ipc2::ByteStream> request,
                                                  std::shared_ptr<ipc2::ConnectionHandler> connection) {
  // The reply is sized for both values before either is written, so a field added to the encoding
  // below must be added to this sum too.
  std::shared_ptr<ipc2::ByteStream> reply = connection->Allocate(
      AccountServiceMarshaller::SizeOf(implementation) + PrimitiveMarshaller<std::string>::SizeOf(kServerVersion));
  // The request can go back before encoding because the handshake has no arguments to read; after
  // the move it must not be used.
  connection->Free(std::move(request));
  // HandshakeResult reads the reference first and the version second, so this order is part of the
  // wire format.
  AccountServiceMarshaller::Encode(reply, implementation, connection);
  PrimitiveMarshaller<std::string>::Encode(reply, kServerVersion, connection);
  return reply;
}

// Ids 1 and 2 have no row: Receive deals with release and add-reference itself.
const AccountServiceStub::Entry kEntries[] = {
    {kHandshake, &AnswerHandshake},
    {kRegisterClient, &Dispatch<&IAccountService::registerClient>},
    {kAddClientSession, &Dispatch<&IAccountService::addClientSession>},
    {kRemoveClientSession, &Dispatch<&IAccountService::removeClientSession>},
    {kGetSettingsServer, &Dispatch<&IAccountService::getSettingsServer>},
};

}  // namespace

// The base keeps a reference to kDescriptor and a pointer to kEntries, not copies, so both must
// outlive every stub.
AccountServiceStub::AccountServiceStub(std::shared_ptr<IAccountService> implementation, int objectId,
                                       std::shared_ptr<ipc2::ConnectionHandler> connection)
    : InterfaceStub(kDescriptor, kEntries, std::move(implementation), objectId, std::move(connection)) {}

AccountServiceStub::~AccountServiceStub() = default;

}  // namespace zam::iface::accounti
