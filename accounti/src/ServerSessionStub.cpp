/*
 * Serves IServerSession calls that arrive from a peer. StubBase::Receive reads the module and
 * method ids, settles a release itself, and passes an id that is neither release nor add-reference
 * to Serve. The table here pairs each method id with the Dispatch instance for its interface
 * method, and the constructor hands it to the InterfaceStub base together with the implementation.
 */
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

// Filled by position. Receive compares an incoming id with the last two fields before it tries the
// methods: 7 reads a count and releases that many references, 8 is reported as fatal and gets a
// null reply.
const StubDescriptor kDescriptor{
    "ServerSession",
    "zam::iface::accounti::ServerSessionStub::Receive",
    "zam::iface::accounti::ServerSessionStub::DecreaseReferenceCount",
    "src\\ServerSessionStub.cpp",
    kReleaseId,
    kAddReferenceId,
};

// The ids agree with those the proxy sends because both sides take them from
// ServerSessionMethods.h.
const ServerSessionStub::Entry kEntries[] = {
    {kPing, &Dispatch<&IServerSession::ping>},
    {kSetAccountingData, &Dispatch<&IServerSession::setAccountingData>},
    {kDeleteAccountLogFiles, &Dispatch<&IServerSession::deleteAccountLogFiles>},
    {kSetAccountingBehavior, &Dispatch<&IServerSession::setAccountingBehavior>},
    {kGetAccountingBehavior, &Dispatch<&IServerSession::getAccountingBehavior>},
    {kSetVerificationLevel, &Dispatch<&IServerSession::setVerificationLevel>},
    {kGetVerificationLevel, &Dispatch<&IServerSession::getVerificationLevel>},
    {kSetAccountId, &Dispatch<&IServerSession::setAccountId>},
    {kGetAccountId, &Dispatch<&IServerSession::getAccountId>},
    {kCheckAccountId, &Dispatch<&IServerSession::checkAccountId>},
    {kGetAccountName, &Dispatch<&IServerSession::getAccountName>},
    {kGetAccountidFile, &Dispatch<&IServerSession::getAccountidFile>},
    {kSetAccountidFile, &Dispatch<&IServerSession::setAccountidFile>},
    {kGetAccountingLogDirectory, &Dispatch<&IServerSession::getAccountingLogDirectory>},
};

}  // namespace

ServerSessionStub::ServerSessionStub(std::shared_ptr<IServerSession> implementation, int objectId,
                                     std::shared_ptr<zam::proglibs::ipc2::ConnectionHandler> connection)
    : InterfaceStub(kDescriptor, kEntries, std::move(implementation), objectId, std::move(connection)) {}

ServerSessionStub::~ServerSessionStub() = default;

}  // namespace zam::iface::accounti
