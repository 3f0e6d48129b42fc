/*
 * Turns calls on a client session into messages to the object behind the connection. The
 * constructor gives ProxyBase the descriptor, object id and connection, and each notify method
 * then passes its id and arguments to Call.
 */
#include "accounti/ClientSessionProxy.h"

#include "ClientSessionMethods.h"
#include "ProxyCall.h"
#include "accounti/AccountSettingsCodecs.h"
#include "accounti/AccountingBehaviorMarshaller.h"
#include "accounti/PrimitiveMarshaller.h"

namespace zam::iface::accounti {

using namespace client_session;

namespace {
// Carries the release id to the base class, since no method here sends a release itself.
const ProxyDescriptor kDescriptor{"ClientSession", "ClientSessionProxy", "src\\ClientSessionProxy.cpp", kReleaseId};
}  // namespace

ClientSessionProxy::ClientSessionProxy(int objectId, std::shared_ptr<zam::proglibs::ipc2::ConnectionHandler> connection)
    : ProxyBase(kDescriptor, objectId, std::move(connection)) {}

ClientSessionProxy::~ClientSessionProxy() = default;

void ClientSessionProxy::notifyFlag(bool flag) { Call<void>(kNotifyFlag, flag); }

void ClientSessionProxy::notifyAccountingBehavior(AccountingBehavior behavior) {
  Call<void>(kNotifyAccountingBehavior, behavior);
}

void ClientSessionProxy::notifyText(const std::string& text) { Call<void>(kNotifyText, text); }

// The arguments go out in declaration order. The call table decodes them by the interface's
// signature, submitter first, so swapping them here would make it read one structure's bytes as
// the other.
void ClientSessionProxy::notifyAccountingData(const accountsettings::SubmitterInfo& submitter,
                                              const accountsettings::AccountingStruct& accounting) {
  Call<void>(kNotifyAccountingData, submitter, accounting);
}

}  // namespace zam::iface::accounti
