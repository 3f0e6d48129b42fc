/*
 * Builds the table from which ModuleCallDescriber names client session calls and turns their bytes
 * into text. Both functions of a row are instantiated from one member pointer, so the decoded
 * types follow the interface's declaration.
 */
#include "CallText.h"
#include "ClientSessionMethods.h"
#include "accounti/AccountingBehaviorMarshaller.h"
#include "accounti/IClientSession.h"

namespace zam::iface::accounti {

using namespace client_session;

namespace {

// The id and the member pointers are paired by hand. A mismatched row still compiles, but would
// decode the message with another method's types.
const CallText::Entry kEntries[] = {
    {kNotifyFlag, &CallText::Arguments<&IClientSession::notifyFlag>, &CallText::Result<&IClientSession::notifyFlag>},
    {kNotifyAccountingBehavior, &CallText::Arguments<&IClientSession::notifyAccountingBehavior>,
     &CallText::Result<&IClientSession::notifyAccountingBehavior>},
    {kNotifyText, &CallText::Arguments<&IClientSession::notifyText>, &CallText::Result<&IClientSession::notifyText>},
    {kNotifyAccountingData, &CallText::Arguments<&IClientSession::notifyAccountingData>,
     &CallText::Result<&IClientSession::notifyAccountingData>},
};

}  // namespace

// The extern declaration in CallText.h gives this const object external linkage; without it the
// name would be local to this file and ModuleCallDescriber.cpp would not link.
const CallText::Interface kClientSessionCalls{"ClientSession", kReleaseId, kAddReferenceId, kEntries,
                                              sizeof kEntries / sizeof kEntries[0]};

}  // namespace zam::iface::accounti
