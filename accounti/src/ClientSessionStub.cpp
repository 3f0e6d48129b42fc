/*
 * Receives client session calls and runs them on the implementation. The constructor hands the
 * base class a descriptor with the reserved ids and a table from method id to a Dispatch instance,
 * which is generated from the member pointer it names.
 */
#include "accounti/ClientSessionStub.h"

#include "ClientSessionMethods.h"
#include "StubDispatch.h"
#include "accounti/AccountSettingsCodecs.h"
#include "accounti/AccountingBehaviorMarshaller.h"
#include "accounti/PrimitiveMarshaller.h"

namespace zam::iface::accounti {

using namespace client_session;

namespace {

// Filled by position: the leading members are all strings, so exchanging two of them would compile
// and only the texts would be wrong.
const StubDescriptor kDescriptor{
    "ClientSession",
    "zam::iface::accounti::ClientSessionStub::Receive",
    "zam::iface::accounti::ClientSessionStub::DecreaseReferenceCount",
    "src\\ClientSessionStub.cpp",
    kReleaseId,
    kAddReferenceId,
};

// Rows share one function type, so the compiler does not notice an id beside the wrong method. Id
// 27, for instance, must stay with notifyText, as the proxy sends it.
const ClientSessionStub::Entry kEntries[] = {
    {kNotifyFlag, &Dispatch<&IClientSession::notifyFlag>},
    {kNotifyAccountingBehavior, &Dispatch<&IClientSession::notifyAccountingBehavior>},
    {kNotifyText, &Dispatch<&IClientSession::notifyText>},
    {kNotifyAccountingData, &Dispatch<&IClientSession::notifyAccountingData>},
};

}  // namespace

ClientSessionStub::ClientSessionStub(std::shared_ptr<IClientSession> implementation, int objectId,
                                     std::shared_ptr<zam::proglibs::ipc2::ConnectionHandler> connection)
    : InterfaceStub(kDescriptor, kEntries, std::move(implementation), objectId, std::move(connection)) {}

ClientSessionStub::~ClientSessionStub() = default;

}  // namespace zam::iface::accounti
