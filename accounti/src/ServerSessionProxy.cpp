/*
 * Turns each IServerSession method into one remote call through ProxyBase::Call. The call writes
 * the object, module and method ids, encodes the arguments in the order given, sends the request
 * and decodes the reply as the named result type. A failure that Call catches, or a missing reply,
 * comes back as a default-constructed value, so callers see no exception for it.
 */
#include "accounti/ServerSessionProxy.h"

#include "ProxyCall.h"
#include "ServerSessionMethods.h"
#include "accounti/AccountSettingsCodecs.h"
#include "accounti/AccountingBehaviorMarshaller.h"
#include "accounti/DeleteResultMarshaller.h"
#include "accounti/PrimitiveMarshaller.h"
#include "accounti/ResultMarshaller.h"

namespace zam::iface::accounti {

using namespace server_session;

namespace {
const ProxyDescriptor kDescriptor{"ServerSession", "ServerSessionProxy", "src\\ServerSessionProxy.cpp", kReleaseId};
}  // namespace

ServerSessionProxy::ServerSessionProxy(int objectId, std::shared_ptr<zam::proglibs::ipc2::ConnectionHandler> connection)
    : ProxyBase(kDescriptor, objectId, std::move(connection)) {}

// The base destructor sends the release, carrying the reference count gathered so far, unless
// Release was already called.
ServerSessionProxy::~ServerSessionProxy() = default;

// With no arguments the request is the bare header: 9 bytes, with 9 as the method id. A void call
// frees its reply without decoding it, so a null reply passes without a report.
void ServerSessionProxy::ping() { Call<void>(kPing); }

void ServerSessionProxy::setAccountingData(const accountsettings::SubmitterInfo& submitter,
                                           const accountsettings::AccountingStruct& accounting) {
  Call<void>(kSetAccountingData, submitter, accounting);
}

DeleteResult ServerSessionProxy::deleteAccountLogFiles() { return Call<DeleteResult>(kDeleteAccountLogFiles); }

void ServerSessionProxy::setAccountingBehavior(AccountingBehavior behavior) {
  Call<void>(kSetAccountingBehavior, behavior);
}

AccountingBehavior ServerSessionProxy::getAccountingBehavior() {
  return Call<AccountingBehavior>(kGetAccountingBehavior);
}

void ServerSessionProxy::setVerificationLevel(bool level) { Call<void>(kSetVerificationLevel, level); }

bool ServerSessionProxy::getVerificationLevel() { return Call<bool>(kGetVerificationLevel); }

void ServerSessionProxy::setAccountId(const std::string& accountId) { Call<void>(kSetAccountId, accountId); }

std::string ServerSessionProxy::getAccountId() { return Call<std::string>(kGetAccountId); }

// False is also what a failed call returns, so it does not prove that the server refused the id.
bool ServerSessionProxy::checkAccountId(const std::string& accountId) {
  return Call<bool>(kCheckAccountId, accountId);
}

std::string ServerSessionProxy::getAccountName(const std::string& accountId) {
  return Call<std::string>(kGetAccountName, accountId);
}

Result ServerSessionProxy::getAccountidFile(const std::string& name) { return Call<Result>(kGetAccountidFile, name); }

Result ServerSessionProxy::setAccountidFile(const std::string& name) { return Call<Result>(kSetAccountidFile, name); }

std::string ServerSessionProxy::getAccountingLogDirectory() {
  return Call<std::string>(kGetAccountingLogDirectory);
}

}  // namespace zam::iface::accounti
