/*
 * Turns a client's calls on IAccountService into remote calls. Each method hands its id and
 * argument to Call, whose template argument is the type of the reply. The ids come from the header
 * that the stub's table also uses, so both ends agree on them.
 */
#include "accounti/AccountServiceProxy.h"

#include "AccountServiceMethods.h"
#include "ProxyCall.h"
#include "accounti/ClientSessionMarshaller.h"
#include "accounti/PrimitiveMarshaller.h"
#include "accounti/ServerSessionMarshaller.h"
#include "accounti/SettingsMarshaller.h"

namespace zam::iface::accounti {

using namespace account_service;

namespace {
const ProxyDescriptor kDescriptor{"AccountService", "AccountServiceProxy", "src\\AccountServiceProxy.cpp", kReleaseId};
}  // namespace

// kDescriptor has static storage, so it outlives this constructor call however the base keeps it.
AccountServiceProxy::AccountServiceProxy(int objectId, std::shared_ptr<zam::proglibs::ipc2::ConnectionHandler> connection)
    : ProxyBase(kDescriptor, objectId, std::move(connection)) {}

AccountServiceProxy::~AccountServiceProxy() = default;

std::shared_ptr<IServerSession> AccountServiceProxy::registerClient(const std::string& name) {
  return Call<std::shared_ptr<IServerSession>>(kRegisterClient, name);
}

// The session is an object reference, not a copied value, so its codec comes from
// ClientSessionMarshaller.h.
void AccountServiceProxy::addClientSession(std::shared_ptr<IClientSession> session) {
  Call<void>(kAddClientSession, session);
}

void AccountServiceProxy::removeClientSession(std::shared_ptr<IClientSession> session) {
  Call<void>(kRemoveClientSession, session);
}

std::shared_ptr<ISettings> AccountServiceProxy::getSettingsServer(const std::string& name) {
  return Call<std::shared_ptr<ISettings>>(kGetSettingsServer, name);
}

}  // namespace zam::iface::accounti
