#include "accounti/ServerSessionStub.h"

#include "ServerSessionMethods.h"
#include "StubDispatch.h"
#include "accounti/AccountSettingsCodecs.h"
#include "accounti/AccountingBehaviorMarshaller.h"
#include "accounti/DeleteResultMarshaller.h"
#include "accounti/PrimitiveMarshaller.h"
#include "accounti/ResultMarshaller.h"

namespace zam::iface::accounti {

using namespace server_session;

namespace {

const StubDescriptor kDescriptor{
    "ServerSession",
    "zam::iface::accounti::ServerSessionStub::Receive",
    "zam::iface::accounti::ServerSessionStub::DecreaseReferenceCount",
    "src\\ServerSessionStub.cpp",
    kReleaseId,
    kAddReferenceId,
};

const ServerSessionStub::Entry kEntries[] = {
    {kPing.id, &Dispatch<&IServerSession::ping>},
    {kSetAccountingData.id, &Dispatch<&IServerSession::setAccountingData>},
    {kDeleteAccountLogFiles.id, &Dispatch<&IServerSession::deleteAccountLogFiles>},
    {kSetAccountingBehavior.id, &Dispatch<&IServerSession::setAccountingBehavior>},
    {kGetAccountingBehavior.id, &Dispatch<&IServerSession::getAccountingBehavior>},
    {kSetVerificationLevel.id, &Dispatch<&IServerSession::setVerificationLevel>},
    {kGetVerificationLevel.id, &Dispatch<&IServerSession::getVerificationLevel>},
    {kSetAccountId.id, &Dispatch<&IServerSession::setAccountId>},
    {kGetAccountId.id, &Dispatch<&IServerSession::getAccountId>},
    {kCheckAccountId.id, &Dispatch<&IServerSession::checkAccountId>},
    {kGetAccountName.id, &Dispatch<&IServerSession::getAccountName>},
    {kGetAccountidFile.id, &Dispatch<&IServerSession::getAccountidFile>},
    {kSetAccountidFile.id, &Dispatch<&IServerSession::setAccountidFile>},
    {kGetAccountingLogDirectory.id, &Dispatch<&IServerSession::getAccountingLogDirectory>},
};

}  // namespace

ServerSessionStub::ServerSessionStub(std::shared_ptr<IServerSession> implementation, int objectId,
                                     std::shared_ptr<zam::proglibs::ipc2::ConnectionHandler> connection)
    : InterfaceStub(kDescriptor, kEntries, std::move(implementation), objectId, std::move(connection)) {}

ServerSessionStub::~ServerSessionStub() = default;

}  // namespace zam::iface::accounti
